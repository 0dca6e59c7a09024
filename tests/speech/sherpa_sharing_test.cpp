// Sessions sharing one neural recognizer (the two sides of a call): analyzers of the same model
// and rules decode with one loaded recognizer, each with its own stream, and hear exactly what
// they would hear alone when fed at the same time from two threads; terms stay with their
// session; one session ending leaves the other decoding; another model, a changed model or other
// rules get a recognizer of their own; a recognizer let go is kept for a while, then freed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <variant>

#include "caption_engine/runtime/sherpa/sherpa_analyzer.h"
#include "caption_engine/runtime/sherpa/sherpa_engine.h"
#include "caption_engine/runtime/sherpa/sherpa_recognizer_pool.h"
#include "sherpa_test_support.h"
#include "tests/support/temp_dir.h"

namespace quorvel::speech {
namespace {

using namespace quorvel::speech::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::TempDir;

SherpaModel model(const fs::path& dir) {
  auto m = inspectSherpaModel(dir);
  if (auto* p = std::get_if<SherpaModelProblem>(&m)) throw std::runtime_error(p->message);
  return std::get<SherpaModel>(m);
}

TranscriberOptions options() {
  TranscriberOptions o;
  o.volatileResults = true;
  o.fastResults = true;
  o.audioTimeRange = true;
  return o;
}

// Every result as "text@startMs-endMs", finals marked with a "!".
using Heard = std::vector<std::string>;

void note(Heard& out, const std::vector<SpeechResult>& results) {
  for (const SpeechResult& r : results) {
    out.push_back((r.isFinal ? "!" : "") + r.text + "@" +
                  std::to_string(std::lround(r.rangeStartSeconds * 1000)) + "-" +
                  std::to_string(
                      std::lround((r.rangeStartSeconds + r.rangeDurationSeconds) * 1000)));
  }
}

constexpr size_t kChunk = 1600;

Heard alone(SpeechAnalyzer& a, const ToneScript& script) {
  Heard out;
  a.start();
  for (const PcmBuffer& b : floatBuffers(script.samples(), kChunk)) note(out, a.analyze(b));
  note(out, a.finish());
  return out;
}

// "hello world", a pause, "hello"; and "world", a pause, "hello world hello", a different length.
ToneScript firstSide() {
  ToneScript s;
  s.silence(0.5).low(0.3).silence(0.2).high(0.3).silence(1.5).low(0.3).silence(0.3);
  return s;
}
ToneScript secondSide() {
  ToneScript s;
  s.silence(0.2).high(0.3).silence(1.2).low(0.2).silence(0.2).high(0.2).silence(0.2).low(0.3);
  s.silence(1.0);
  return s;
}

// Feeds the two analyzers from two threads, chunk by chunk in step: both decode at the same time,
// neither runs ahead of the other by more than a chunk.
std::pair<Heard, Heard> together(SpeechAnalyzer& a, const ToneScript& sa, SpeechAnalyzer& b,
                                 const ToneScript& sb) {
  const std::vector<PcmBuffer> ca = floatBuffers(sa.samples(), kChunk);
  const std::vector<PcmBuffer> cb = floatBuffers(sb.samples(), kChunk);
  const size_t steps = std::max(ca.size(), cb.size());
  std::barrier step(2);
  auto side = [&](SpeechAnalyzer& an, const std::vector<PcmBuffer>& chunks, Heard& out) {
    an.start();
    for (size_t i = 0; i < steps; ++i) {
      if (i < chunks.size()) note(out, an.analyze(chunks[i]));
      if (i + 1 == chunks.size()) note(out, an.finish());
      step.arrive_and_wait();
    }
  };
  Heard ha, hb;
  std::thread ta([&] { side(a, ca, ha); });
  std::thread tb([&] { side(b, cb, hb); });
  ta.join();
  tb.join();
  return {ha, hb};
}

class SherpaSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_SHERPA();
    lib_ = SherpaLibrary::get(nullptr);
  }
  const SherpaLibrary* lib_ = nullptr;
};

// The engine's own path (checked, proven, then taken from the pool) gives two sessions on one
// model one recognizer; fed at once from two threads, each hears what it hears alone.
TEST_F(SherpaSharingTest, TwoSessionsOnOneModelShareARecognizerAndEachHearsItsOwnAudio) {
  TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);  // the proofs' verdicts
  for (const char* name : {"ctc", "transducer"}) {
    SCOPED_TRACE(name);
    const fs::path dir = fabricatedModels() / name;
    Heard firstAlone, secondAlone;
    {
      SherpaAnalyzer a(*lib_, model(dir), "en-US", options());
      firstAlone = alone(a, firstSide());
      SherpaAnalyzer b(*lib_, model(dir), "en-US", options());
      secondAlone = alone(b, secondSide());
    }
    ASSERT_NE(firstAlone, secondAlone);
    ASSERT_GE(std::count_if(firstAlone.begin(), firstAlone.end(),
                            [](const std::string& r) { return r[0] == '!'; }),
              2);

    auto pool = SherpaRecognizerPool::make(0s);
    const SherpaEngineHooks hooks = sherpaEngineHooks(pool);
    auto a = hooks.makeAnalyzer(dir, "en-US", options());
    auto b = hooks.makeAnalyzer(dir, "en-US", options());
    EXPECT_EQ(pool->loaded(), 1u);
    auto [first, second] = together(*a, firstSide(), *b, secondSide());
    EXPECT_EQ(first, firstAlone);
    EXPECT_EQ(second, secondAlone);
    a.reset();
    b.reset();
    EXPECT_EQ(pool->loaded(), 0u) << "freed with its last session";
  }
  unsetenv("XDG_CACHE_HOME");
}

// Terms are hotwords of one session's stream: the session with "word" hears it, the other, on the
// same recognizer at the same time, hears "world".
TEST_F(SherpaSharingTest, TermsStayWithTheirSession) {
  auto pool = SherpaRecognizerPool::make(0s);
  const SherpaModel m = model(fabricatedModels() / "transducer");
  SherpaAnalyzer withTerm(pool->take(*lib_, m, {}, "en-US"), "en-US", options());
  SherpaAnalyzer without(pool->take(*lib_, m, {}, "en-US"), "en-US", options());
  ASSERT_EQ(pool->loaded(), 1u);
  withTerm.setContext({"word"});
  ToneScript s;
  s.silence(0.3).high(0.3).silence(1.0);
  auto [heardWith, heardWithout] = together(withTerm, s, without, s);
  ASSERT_FALSE(heardWith.empty());
  ASSERT_FALSE(heardWithout.empty());
  EXPECT_EQ(heardWith.back().substr(0, 6), "!word@");  // in the term's spelling
  EXPECT_EQ(heardWithout.back().substr(0, 7), "!World@");
}

// One side of a call ends (its session stops) while the other goes on decoding with the
// recognizer they shared.
TEST_F(SherpaSharingTest, OneSessionEndingLeavesTheOtherWorking) {
  auto pool = SherpaRecognizerPool::make(0s);
  const SherpaModel m = model(fabricatedModels() / "ctc");
  Heard expected;
  {
    SherpaAnalyzer lone(*lib_, m, "en-US", options());
    expected = alone(lone, firstSide());
  }
  auto ending = std::make_unique<SherpaAnalyzer>(pool->take(*lib_, m, {}, "en-US"), "en-US",
                                                 options());
  SherpaAnalyzer going(pool->take(*lib_, m, {}, "en-US"), "en-US", options());
  ending->start();
  going.start();
  const std::vector<PcmBuffer> chunks = floatBuffers(firstSide().samples(), kChunk);
  const std::vector<PcmBuffer> other = floatBuffers(secondSide().samples(), kChunk);
  Heard heard;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i == chunks.size() / 2) {
      ending->finish();
      ending.reset();
      EXPECT_EQ(pool->loaded(), 1u);
    }
    if (ending) ending->analyze(other[i % other.size()]);
    note(heard, going.analyze(chunks[i]));
  }
  note(heard, going.finish());
  EXPECT_EQ(heard, expected);
}

// What is loaded for what: the same files and rules share; another model, other rules, or the
// same model's files changed on disk (a reinstall) load their own.
TEST_F(SherpaSharingTest, AnotherModelOrRulesOrChangedFilesLoadTheirOwn) {
  TempDir copyDir;
  const fs::path copy = copyDir.path() / "ctc";
  fs::copy(fabricatedModels() / "ctc", copy, fs::copy_options::recursive);
  const SherpaModel ctc = model(fabricatedModels() / "ctc");
  const SherpaModel transducer = model(fabricatedModels() / "transducer");
  const SherpaModel copied = model(copy);
  SherpaEndpointRules patient;
  patient.afterSpeech = 1.2f;

  auto pool = SherpaRecognizerPool::make(0s);
  std::vector<std::shared_ptr<const SherpaRecognizer>> held;
  struct Case {
    const char* what;
    const SherpaModel& model;
    SherpaEndpointRules rules;
    size_t loadedAfter;
  };
  const Case cases[] = {
      {"first", ctc, {}, 1},
      {"same model and rules", ctc, {}, 1},
      {"other rules", ctc, patient, 2},
      {"other model", transducer, {}, 3},
      {"a copy elsewhere", copied, {}, 4},
      {"the copy again", copied, {}, 4},
  };
  for (const Case& c : cases) {
    held.push_back(pool->take(*lib_, c.model, c.rules, "en-US"));
    EXPECT_EQ(pool->loaded(), c.loadedAfter) << c.what;
  }
  EXPECT_EQ(held[0].get(), held[1].get());
  EXPECT_EQ(held[4].get(), held[5].get());
  EXPECT_EQ(held[2]->rules(), patient);

  // The copy replaced on disk: sessions from now on load it anew; the running one keeps its own.
  fs::last_write_time(copied.model, fs::last_write_time(copied.model) + 2s);
  auto reinstalled = pool->take(*lib_, copied, {}, "en-US");
  EXPECT_NE(reinstalled.get(), held[5].get());
  EXPECT_EQ(pool->loaded(), 5u);
}

// A recognizer let go is kept for the next session on its model, freed once its time is up, and
// freed at once when another model is about to load.
TEST_F(SherpaSharingTest, ALetGoRecognizerIsKeptForAWhileThenFreed) {
  const SherpaModel ctc = model(fabricatedModels() / "ctc");
  const SherpaModel transducer = model(fabricatedModels() / "transducer");
  {
    auto pool = SherpaRecognizerPool::make(1h);
    const SherpaRecognizer* first = pool->take(*lib_, ctc, {}, "en-US").get();
    EXPECT_EQ(pool->loaded(), 1u) << "kept";
    auto again = pool->take(*lib_, ctc, {}, "en-US");
    EXPECT_EQ(again.get(), first);
    again.reset();
    auto other = pool->take(*lib_, transducer, {}, "en-US");
    EXPECT_EQ(pool->loaded(), 1u) << "the kept one went before another model loaded";
  }
  auto pool = SherpaRecognizerPool::make(50ms);
  pool->take(*lib_, ctc, {}, "en-US");
  EXPECT_TRUE(pool->waitUntilEmpty(30s));
}

}  // namespace
}  // namespace quorvel::speech
