// The window's captioning without the window, against fake helpers over pipes: captions flowing
// into the transcript and history, a call on two helpers, helpers that end or stop answering,
// notices from states, inputs listed again on path changes, terms, starts that fail, models.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/captions/main_loop_wait.h"
#include "tests/support/temp_dir.h"
#include "tools/quorvel-captions/caption_controller.h"

namespace quorvel::captions {
namespace {

using testing::runFor;
using testing::runUntil;

const std::string kFake = QUORVEL_BINARY_DIR "/bin/quorvel-fake-caption-helper";

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t count(const std::vector<std::string>& all, const std::string& part) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

class CaptionControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<CaptionController> make(std::vector<std::string> args,
                                          CaptionController::Options options = {}) {
    args.insert(args.begin(), {kFake, "--log", log()});
    options.helperArgv = args;
    CaptionController::Observers o;
    o.onCaptions = [this] { ++captionChanges_; };
    o.onHistoryAdded = [this](size_t) { ++historyAdds_; };
    o.onNotices = [this] { ++noticeChanges_; };
    o.onInputs = [this] { ++inputChanges_; };
    return std::make_unique<CaptionController>(std::move(options), std::move(o));
  }
  std::string log() const { return dir_.file("fake.log"); }
  std::string onStart(const std::vector<Json>& entries) {
    const std::string path = dir_.file("on-start-" + std::to_string(files_++) + ".jsonl");
    std::ofstream out(path);
    for (const Json& e : entries) out << e.dump() << "\n";
    return path;
  }
  static bool showing(const CaptionController& c, CaptionNoticeKind kind, const std::string& speaker = "") {
    for (const auto& n : c.notices()) {
      if (n.kind == kind && n.speaker == speaker) return true;
    }
    return false;
  }

  support::TempDir dir_{"quorvel-captions"};
  int files_ = 0;
  int captionChanges_ = 0;
  int historyAdds_ = 0;
  int noticeChanges_ = 0;
  int inputChanges_ = 0;
};

Json stateLine(const std::string& state, const std::string& reason) {
  return {{"t", "evt"}, {"ev", "captionState"},
          {"data", {{"sessionId", "$SID"}, {"state", state}, {"reason", reason}}}, {"tsMs", 1}};
}

TEST_F(CaptionControllerTest, CaptionsFlowIntoTheTranscriptAndTheHistory) {
  auto c = make({"--stream", "40"});
  ASSERT_TRUE(runUntil([&] { return c->hello().has_value() && !c->inputs().empty(); }));
  EXPECT_EQ(c->inputs()[0].id, "fake_mic");
  EXPECT_GE(inputChanges_, 1);
  EXPECT_EQ(c->runningSessions(), 0u);  // nothing is captioned until asked
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return c->history().entries().size() >= 3; }));
  EXPECT_EQ(c->runningSessions(), 1u);
  const auto& entries = c->history().entries();
  EXPECT_EQ(entries[0].text, "The family of dashwood");
  EXPECT_EQ(entries[0].speaker, "");
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].startMs, entries[i].startMs);
  EXPECT_GE(historyAdds_, 3);
  EXPECT_GT(captionChanges_, historyAdds_);  // heard words change the view between finals
  // The helper was asked for the default input.
  const auto sent = lines(log());
  ASSERT_EQ(count(sent, "captionsStart"), 1u);
  EXPECT_EQ(count(sent, R"("source":{"kind":"default"})"), 1u);
  // Paused: the session stops and its words being heard go.
  c->stopCaptions();
  EXPECT_EQ(c->runningSessions(), 0u);  // stopping
  const auto hearing = [&] {
    for (const auto& turn : c->transcript().turns()) {
      for (const auto& span : turn.spans) {
        if (span.isVolatile) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(runUntil([&] { return count(lines(log()), "captionsStop") == 1 && !hearing(); }));
}

TEST_F(CaptionControllerTest, ACallRunsTwoHelpersAndLabelsAndInterleavesTheirFinals) {
  auto c = make({"--stream", "40"});
  c->setSource({CaptionSourceChoice::Kind::call, "", ""});
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return c->runningSessions() == 2; }));
  const auto pids = c->helperPids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  ASSERT_TRUE(runUntil([&] {
    size_t you = 0, others = 0;
    for (const auto& e : c->history().entries()) (e.speaker == "You" ? you : others)++;
    return you >= 2 && others >= 2;
  }));
  const auto& entries = c->history().entries();
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].startMs, entries[i].startMs);
  EXPECT_TRUE(c->transcript().hasSeveralSpeakers());
  const auto sent = lines(log());
  EXPECT_EQ(count(sent, R"("source":{"kind":"default"})"), 1u);
  EXPECT_EQ(count(sent, R"("source":{"kind":"device","uniqueID":"fake_out.monitor"})"), 1u);
  // Back to one source: the second helper ends.
  c->setSource({CaptionSourceChoice::Kind::defaultInput, "", ""});
  ASSERT_TRUE(runUntil([&] { return c->helperPids().size() == 1 && c->runningSessions() == 1; }));
  EXPECT_EQ(count(lines(log()), "start "), 2u);  // two helpers were started in all
}

TEST_F(CaptionControllerTest, AHelperThatEndsIsRestartedWithItsSessionThenGivenUpOn) {
  CaptionController::Options o;
  o.restartLimits = {.firstDelayMs = 50, .maxDelayMs = 100, .healthyMs = 60000, .maxExits = 2,
                     .windowMs = 600000};
  auto c = make({"--exit-after-ms", "400", "--exit-status", "1", "--stream", "20"}, o);
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::helperRestarting) ||
                                    showing(*c, CaptionNoticeKind::helperRestarted); }));
  // Each new helper gets the session again.
  ASSERT_TRUE(runUntil([&] { return count(lines(log()), "captionsStart") >= 2; }));
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::helperGaveUp); }));
  EXPECT_EQ(count(lines(log()), "start "), 3u);  // the first and two restarts
  EXPECT_EQ(c->helperPids(), std::vector<pid_t>{-1});
  runFor(300);
  EXPECT_EQ(count(lines(log()), "start "), 3u);  // given up means no more
  c->retry();
  ASSERT_TRUE(runUntil([&] { return count(lines(log()), "start ") == 4; }));
  EXPECT_FALSE(showing(*c, CaptionNoticeKind::helperGaveUp));
}

TEST_F(CaptionControllerTest, AHelperThatStopsAnsweringIsEndedAndStartedAgain) {
  CaptionController::Options o;
  o.startTimeoutMs = 300;
  auto c = make({"--silent-op", "captionsStart"}, o);
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return count(lines(log()), "start ") >= 2; }));
  EXPECT_TRUE(showing(*c, CaptionNoticeKind::helperRestarting) ||
              showing(*c, CaptionNoticeKind::helperRestarted));
}

TEST_F(CaptionControllerTest, PathChangesShowNoticesAndListTheInputsAgain) {
  const std::string script = onStart({
      {{"afterMs", 100}, {"line", stateLine("no_audio", "input_lost")}},
      {{"afterMs", 600}, {"line", stateLine("running", "audio_resumed")}},
  });
  CaptionController::Options o;
  o.inputsRefreshMs = 600000;  // only the first listing and the path changes
  auto c = make({"--on-start", script}, o);
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::inputLost); }));
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::inputBack); }));
  EXPECT_FALSE(showing(*c, CaptionNoticeKind::inputLost));
  // The first listing, and one for each of the two changes.
  ASSERT_TRUE(runUntil([&] { return count(lines(log()), "captionsAudioInputs") == 3; }));
  // News goes by itself.
  ASSERT_TRUE(runUntil([&] { return c->notices().empty(); }, CaptionNotices::kNewsMs + 2000));
}

// Regression: the window stopped a session whose input went away when the new list of inputs
// lacked it, instead of letting the helper hold the session until the input came back.
TEST_F(CaptionControllerTest, ASessionWhoseInputGoesAwayIsHeldForItsReturn) {
  const std::string script = onStart({
      {{"afterMs", 50}, {"line", stateLine("no_audio", "input_lost")}},
  });
  CaptionController::Options o;
  o.inputsRefreshMs = 600000;  // listed again only for the path change
  auto c = make({"--on-start", script, "--inputs",
                 R"([{"id":"usb_mic","label":"USB","isDefault":false}])", "--inputs-after-start",
                 "[]"},
                o);
  // The input is listed when the session starts, and not once it is lost.
  c->setSource({CaptionSourceChoice::Kind::input, "usb_mic", ""});
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::inputLost); }));
  ASSERT_TRUE(runUntil([&] { return c->inputs().empty(); }));
  runFor(300);
  EXPECT_FALSE(showing(*c, CaptionNoticeKind::sourceMissing));
  EXPECT_EQ(c->runningSessions(), 1u);
  EXPECT_EQ(count(lines(log()), "captionsStop"), 0u);
}

// Regression: the last final of a session, which comes with its stop, was dropped when the stop
// was for a change of source: it was taken for the new source's speaker, who had no session.
TEST_F(CaptionControllerTest, TheLastFinalOfASourceLeftBehindIsKept) {
  auto c = make({"--final-on-stop", "Last words."});
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return c->runningSessions() == 1; }));
  c->setSource({CaptionSourceChoice::Kind::call, "", ""});
  ASSERT_TRUE(runUntil([&] { return c->runningSessions() == 2; }));
  ASSERT_EQ(c->history().entries().size(), 1u);
  EXPECT_EQ(c->history().entries()[0].text, "Last words.");
  EXPECT_EQ(c->history().entries()[0].speaker, "");
}

TEST_F(CaptionControllerTest, TermsReachTheRunningSessionAtOnce) {
  auto c = make({});
  c->setTerms({"Quorvel"});
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return c->runningSessions() == 1; }));
  EXPECT_EQ(count(lines(log()), R"("terms":["Quorvel"])"), 1u);  // with the start
  c->setTerms({"Quorvel", "Kestrel"});
  ASSERT_TRUE(runUntil([&] {
    return count(lines(log()), R"("op":"captionsSetContext","args":{"sessionId":"win-)") == 1 &&
           count(lines(log()), R"("terms":["Quorvel","Kestrel"])") == 1;
  }));
}

TEST_F(CaptionControllerTest, AFailedStartSaysWhyAndIsNotRepeatedUntilSomethingChanges) {
  CaptionController::Options o;
  o.inputsRefreshMs = 100;
  auto c = make({"--start-error", "CAPTIONS_MODEL_MISSING"}, o);
  c->setLocale("de-DE");
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::modelMissing); }));
  runFor(500);  // five more listings of the inputs
  EXPECT_EQ(count(lines(log()), "captionsStart"), 1u);
  c->setLocale("en-US");
  ASSERT_TRUE(runUntil([&] { return count(lines(log()), "captionsStart") == 2; }));
}

TEST_F(CaptionControllerTest, AChosenInputThatIsNotThereIsWaitedFor) {
  auto c = make({});
  c->setSource({CaptionSourceChoice::Kind::input, "usb_mic", ""});
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::sourceMissing); }));
  EXPECT_EQ(count(lines(log()), "captionsStart"), 0u);
  c->setSource({CaptionSourceChoice::Kind::input, "fake_mic", ""});
  ASSERT_TRUE(runUntil([&] { return c->runningSessions() == 1; }));
  EXPECT_FALSE(showing(*c, CaptionNoticeKind::sourceMissing));
  EXPECT_EQ(count(lines(log()), R"("source":{"kind":"device","uniqueID":"fake_mic"})"), 1u);
}

TEST_F(CaptionControllerTest, AModelInstallsWithProgressAndCanThenBeUsed) {
  auto c = make({"--installed", "en-US", "--supported", "en-US,de-DE"});
  ASSERT_TRUE(runUntil([&] { return c->hello().has_value(); }));
  EXPECT_FALSE(c->models().isInstalled("de-DE"));
  c->installLocale("de-DE");
  EXPECT_TRUE(c->models().rows()[1].installing);
  ASSERT_TRUE(runUntil([&] { return c->models().isInstalled("de-DE"); }));
  const auto rows = c->models().rows();
  ASSERT_EQ(rows.size(), 2u);
  const auto de = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.locale == "de-DE"; });
  ASSERT_NE(de, rows.end());
  EXPECT_FALSE(de->installing);
  EXPECT_EQ(de->fraction, 1.0);
  // The language can now be captioned.
  c->setLocale("de-DE");
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return c->runningSessions() == 1; }));
  EXPECT_EQ(count(lines(log()), R"("locale":"de-DE")"), 2u);  // the installation and the start
}

TEST_F(CaptionControllerTest, AHelperThatCannotBeRunSaysSo) {
  CaptionController::Options o;
  o.helperArgv = {dir_.file("no-such-helper")};
  int told = 0;
  CaptionController::Observers observers;
  observers.onNotices = [&] { ++told; };
  CaptionController c(o, observers);
  EXPECT_GE(told, 1);  // told from the constructor, as the window must be ready for
  c.startCaptions();
  runFor(100);
  const auto notices = c.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].text.find("no-such-helper"), std::string::npos) << notices[0].text;
  EXPECT_EQ(c.helperPids(), std::vector<pid_t>{-1});
}

TEST_F(CaptionControllerTest, CaptionsThatCannotRunSaySoAndStartNothing) {
  auto c = make({"--unsupported"});
  c->startCaptions();
  ASSERT_TRUE(runUntil([&] { return showing(*c, CaptionNoticeKind::unavailable); }));
  runFor(200);
  EXPECT_EQ(count(lines(log()), "captionsStart"), 0u);
}

}  // namespace
}  // namespace quorvel::captions
