// Model files as anyone could hand them over: the ONNX reader on the bytes in memory, every model
// type's rules on what it reads, and the whole inspection of a model directory holding them (as a
// CTC model, and as the three parts of a transducer).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "caption_engine/runtime/sherpa/onnx_model_info.h"
#include "caption_engine/runtime/sherpa/sherpa_model.h"
#include "caption_engine/runtime/sherpa/sherpa_model_rules.h"

namespace {

using namespace quorvel::speech;
namespace fs = std::filesystem;

fs::path gCtc, gTransducer;

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/quorvel-fuzz-onnx-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  gCtc = fs::path(pattern) / "ctc";
  gTransducer = fs::path(pattern) / "transducer";
  fs::create_directories(gCtc);
  fs::create_directories(gTransducer);
  write(gCtc / "tokens.txt", "\xE2\x96\x81hello 0\n\xE2\x96\x81world 1\n<blk> 2\n");
  write(gTransducer / "tokens.txt", "<blk> 0\n<unk> 1\nA 2\nB 3\nC 4\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto info = readOnnxModelInfo(bytes, "model.onnx", &error)) {
    for (auto type : {SherpaEncoderType::lstm, SherpaEncoderType::conformer,
                      SherpaEncoderType::zipformer, SherpaEncoderType::zipformer2,
                      SherpaEncoderType::nemoCtc, SherpaEncoderType::zipformer2Ctc}) {
      (void)checkSherpaEncoder(type, "model.onnx", *info, 3);
    }
    (void)checkSherpaDecoder("decoder.onnx", *info, 5);
    (void)checkSherpaJoiner("joiner.onnx", *info, 5);
  }
  write(gCtc / "model.onnx", bytes);
  (void)inspectSherpaModel(gCtc);
  for (const char* part : {"encoder-x.onnx", "decoder-x.onnx", "joiner-x.onnx"})
    write(gTransducer / part, bytes);
  (void)inspectSherpaModel(gTransducer);
  return 0;
}
