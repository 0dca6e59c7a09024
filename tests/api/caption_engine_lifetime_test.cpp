// The embeddable engine's life against the test sound server: destroying an engine in the middle
// of a session stops that session first, so nothing of it stays behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "caption_engine/api/caption_engine.h"
#include "tests/support/child_process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The capture streams this process has open on the sound server.
int ourStreams() {
  const std::string listing = support::shellOutput("pactl list source-outputs 2>/dev/null");
  const std::string mine = "application.process.id = \"" + std::to_string(getpid()) + "\"";
  int count = 0;
  for (size_t at = listing.find(mine); at != std::string::npos; at = listing.find(mine, at + 1)) {
    ++count;
  }
  return count;
}

int threads() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Waits (bounded) until pred holds, checking every 20 ms: the test watches the process from the
// outside (its threads, the server's streams), where there is nothing to be woken by.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Regression: the session of a destroyed engine went on running: its capture stream stayed on the
// sound server, and each one kept about 90 MB, four threads and its descriptors, using CPU.
TEST(CaptionEngineLifetime, DestroyingAnEngineMidSessionLeavesNoStreamThreadOrMemoryBehind) {
  if (support::shellOutput("pactl info >/dev/null 2>&1 && echo up") != "up") {
    const char* v = std::getenv("QUORVEL_TEST_AUDIO");
    if (v && std::string(v) == "1") FAIL() << "QUORVEL_TEST_AUDIO=1 but no sound server answers";
    GTEST_SKIP() << "no sound server (start one with scripts/test-audio-server.sh)";
  }
  {
    auto probe = CaptionEngines::makeDefault();
    if (!probe->capabilities().supported) GTEST_SKIP() << "this build has no recognizer";
  }
  const int threadsBefore = threads();
  long residentAfterFirst = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("engine " + std::to_string(i));
    auto engine = CaptionEngines::makeDefault();
    CaptionEngineStartArgs args;
    args.sessionId = "s" + std::to_string(i);
    args.locale = "en-US";
    args.source = CaptionAudioSource::systemDefault();
    engine->start(args);
    // Audio is flowing: the session has measured it.
    ASSERT_TRUE(eventually([&] { return engine->status().levelDb.has_value(); }));
    ASSERT_EQ(ourStreams(), 1);

    engine.reset();
    EXPECT_EQ(ourStreams(), 0) << "the capture stream left the server with the engine";
    // The event thread ends by itself; the model pool's timer thread stays for the process.
    EXPECT_TRUE(eventually([&] { return threads() <= threadsBefore + 1; }))
        << threads() << " threads, " << threadsBefore << " before";
    if (i == 0) residentAfterFirst = residentKb();
  }
  // The model is kept for the next engine for a while (one of it); nothing piles up per engine.
  EXPECT_LT(residentKb() - residentAfterFirst, 30 * 1024);
}

}  // namespace
}  // namespace quorvel
