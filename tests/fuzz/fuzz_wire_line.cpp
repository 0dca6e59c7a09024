// The helper's input as a host could send it: any bytes, split into lines by the command reader,
// each line through processLine (UTF-8 repair, trimming, the nesting bound, the strict parse) and
// the dispatcher, with an engine behind it that has two inputs and no recognizer, so that every
// command is answered at once. Every line written to standard output must be one line of JSON
// with a "t" key, and every diagnostic one "[helper.mac] " line; anything else is a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/caption_engine_bridge.h"
#include "helper/caption_wire.h"
#include "helper/command_dispatcher.h"
#include "helper/command_reader.h"
#include "helper/wire.h"
#include "tests/helper/two_inputs_platform.h"

namespace {

using namespace quorvel;
using namespace quorvel::helper;

CaptionEngine& engine() {
  static CaptionEngine* e = new CaptionEngine(std::make_unique<CaptionEngineCore>(
      CaptionWire::events(), std::make_shared<quorvel::testing::TwoInputsPlatform>(), nullptr));
  return *e;
}

void checkOutput(std::string_view line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  const Json message = Json::parse(line.substr(0, line.size() - 1), nullptr, false);
  if (!message.is_object() || !message.contains("t")) std::abort();
}

void checkLog(std::string_view line) {
  if (line.rfind("[helper.mac] ", 0) != 0 || line.back() != '\n' ||
      line.find('\n') != line.size() - 1)
    std::abort();
}

// The reader's line limit here: the real one is 1 MiB; a small one lets inputs of fuzzing size
// reach the over-long path too.
constexpr size_t kLineLimit = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Wire::setOutputSink(checkOutput);
  Wire::setLogSink(checkLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes come through a file descriptor, as standard input brings them.
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  CommandLineReader reader(fd, kLineLimit, 4096);
  while (auto line = reader.next()) {
    if (line->overlong) continue;
    processLine(line->text, [](const Json& command) { handle(command, &engine); });
  }
  ::close(fd);
  return 0;
}
