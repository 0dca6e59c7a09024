// The window's rules around the captions: notices from what the helper says, restarts of a helper
// that ended, the sources a list of inputs allows, and the models list.
#include <gtest/gtest.h>

#include "tools/quorvel-captions/caption_models.h"
#include "tools/quorvel-captions/caption_notices.h"
#include "tools/quorvel-captions/caption_restart_policy.h"
#include "tools/quorvel-captions/caption_sources.h"

namespace quorvel::captions {
namespace {

using K = CaptionNoticeKind;

// Builds a state notice for session s1 with an optional reason; the last field stays empty.
CaptionStateNotice state(const std::string& s, std::optional<std::string> reason = std::nullopt) {
  return {std::string("s1"), s, std::move(reason), std::nullopt};
}

// Reduces what is shown at nowMs to kind and speaker pairs, in the order current() gives them.
std::vector<std::pair<K, std::string>> shown(const CaptionNotices& n, int64_t nowMs) {
  std::vector<std::pair<K, std::string>> out;
  for (const CaptionNotice& notice : n.current(nowMs)) out.push_back({notice.kind, notice.speaker});
  return out;
}

TEST(CaptionNotices, EachStateAndReasonGivesItsNoticeAndItsEnd) {
  struct Step {
    const char* state;
    std::optional<std::string> reason;
    std::vector<std::pair<K, std::string>> after;
  };
  // One session's life, step by step, and what is shown after each step.
  const std::vector<Step> steps = {
      {"starting", std::nullopt, {}},
      {"running", std::nullopt, {}},
      {"no_audio", "no speech above -50 dBFS for 45s", {{K::noSpeech, ""}}},
      {"running", "speech resumed", {}},
      {"no_audio", "input_lost", {{K::inputLost, ""}}},
      {"running", "audio_resumed", {{K::inputBack, ""}}},
      {"running", "input_fallback", {{K::inputBack, ""}, {K::inputFallback, ""}}},
      {"running", "input_restored", {{K::inputBack, ""}, {K::inputRestored, ""}}},
      {"no_audio", "media_reset", {{K::inputRestored, ""}, {K::soundServerLost, ""}}},
      {"no_audio", "input_lost", {{K::inputRestored, ""}, {K::inputLost, ""}}},
      {"error", "transcriber results stream failed: decoder gone",
       {{K::inputRestored, ""}, {K::inputLost, ""}, {K::recognitionFailed, ""}}},
      {"stopped", std::nullopt, {}},
  };
  CaptionNotices n;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::string(steps[i].state) + " " + steps[i].reason.value_or("-"));
    // Every step happens and is read at 1000 ms, so no news ends by time here; a notice leaves the
    // list only when a later state takes it away, as inputBack goes at media_reset.
    n.onState("", state(steps[i].state, steps[i].reason), 1000);
    EXPECT_EQ(shown(n, 1000), steps[i].after);
  }
}

TEST(CaptionNotices, NewsEndsByItselfAndConditionsDoNot) {
  CaptionNotices n;
  // inputLost is a condition; audio_resumed at 1000 replaces it with inputBack news, whose end is
  // counted from 1000.
  n.onState("", state("no_audio", "input_lost"), 0);
  n.onState("", state("running", "audio_resumed"), 1000);
  // The no-speech condition raised at 2000 does not move the news's end.
  n.onState("", state("no_audio", "no speech above -50 dBFS for 45s"), 2000);
  EXPECT_EQ(n.nextExpiryMs(), 1000 + CaptionNotices::kNewsMs);
  // expire() reports whether something ended; one millisecond early nothing does, so the news is
  // still shown at 5999.
  EXPECT_FALSE(n.expire(1000 + CaptionNotices::kNewsMs - 1));
  EXPECT_EQ(shown(n, 5999), (std::vector<std::pair<K, std::string>>{{K::inputBack, ""}, {K::noSpeech, ""}}));
  EXPECT_TRUE(n.expire(1000 + CaptionNotices::kNewsMs));
  // Once the news has gone the condition stays, however late the view asks.
  EXPECT_EQ(shown(n, 600000), (std::vector<std::pair<K, std::string>>{{K::noSpeech, ""}}));
  EXPECT_FALSE(n.nextExpiryMs());
}

TEST(CaptionNotices, ACallsNoticesNameTheirSpeakerAndEndSeparately) {
  CaptionNotices n;
  n.onState("You", state("no_audio", "input_lost"), 0);
  // Each speaker keeps its own notices: the others' inputBack replaces only their own inputLost.
  n.onState("Others", state("no_audio", "input_lost"), 0);
  n.onState("Others", state("running", "audio_resumed"), 10);
  EXPECT_EQ(shown(n, 20), (std::vector<std::pair<K, std::string>>{{K::inputLost, "You"}, {K::inputBack, "Others"}}));
  // forget() drops the notices of that speaker and leaves the rest.
  n.forget("You");
  EXPECT_EQ(shown(n, 20), (std::vector<std::pair<K, std::string>>{{K::inputBack, "Others"}}));
}

TEST(CaptionNotices, SkipsWhenBehindAreNews) {
  CaptionNotices n;
  // 4200 ms skipped is shown in whole seconds, 4 s, tagged with the speaker that fell behind.
  n.onSkipped("Others", 4200, 0);
  EXPECT_EQ(shown(n, 1), (std::vector<std::pair<K, std::string>>{{K::behind, "Others"}}));
  EXPECT_EQ(n.current(1).front().text, "Behind — skipped 4 s to catch up");
  // Behind is news: it ends kNewsMs after the 0 at which it was raised.
  EXPECT_TRUE(n.expire(CaptionNotices::kNewsMs));
}

TEST(CaptionNotices, StartFailuresSayWhatToDoAndGoWithTheNextStart) {
  // Error codes of a failed start and the notice each leads to; none means the failure leaves
  // nothing on screen.
  const std::vector<std::pair<std::string, std::optional<K>>> cases = {
      {"CAPTIONS_MODEL_MISSING", K::modelMissing},
      {"CAPTIONS_AUDIO_UNAVAILABLE", K::audioUnavailable},
      {"CAPTIONS_START_FAILED", K::startFailed},
      {"CAPTIONS_UNSUPPORTED", K::unavailable},
      // The helper's own exit or silence has notices of its own.
      {std::string(kHelperGoneCode), std::nullopt},
      {std::string(kReplyTimeoutCode), std::nullopt},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    CaptionNotices n;
    CaptionReply err;
    err.code = code;
    err.message = "the message";
    // The locale is passed so a missing model can name it; only that notice's text is checked for
    // it.
    n.onStartFailed("", err, "de-DE", 0);
    const auto now = n.current(0);
    ASSERT_EQ(now.size(), kind ? 1u : 0u);
    if (!kind) continue;
    EXPECT_EQ(now[0].kind, *kind);
    if (*kind == K::modelMissing) {
      EXPECT_NE(now[0].text.find("de-DE"), std::string::npos);
    }
    // onStarting() takes the earlier failure's notice away; unavailable is the one kind it keeps.
    n.onStarting("");
    // Captions that cannot run at all do not come back with a new start.
    EXPECT_EQ(n.current(0).size(), *kind == K::unavailable ? 1u : 0u);
  }
}

TEST(CaptionNotices, AHelperThatEndedIsRestartingThenRestartedOrGivenUp) {
  CaptionNotices n;
  n.onState("", state("no_audio", "input_lost"), 0);
  // true leads to helperRestarting, and the exit takes the earlier inputLost away with it.
  n.onHelperExited("", true, 100);
  EXPECT_EQ(shown(n, 100), (std::vector<std::pair<K, std::string>>{{K::helperRestarting, ""}}));
  n.onHelperBack("", 200);
  EXPECT_EQ(shown(n, 200), (std::vector<std::pair<K, std::string>>{{K::helperRestarted, ""}}));
  // An exit with false shows helperGaveUp in place of restarted.
  n.onHelperExited("", false, 300);
  EXPECT_EQ(shown(n, 300), (std::vector<std::pair<K, std::string>>{{K::helperGaveUp, ""}}));
  // A helper that was never down says nothing when it says hello.
  CaptionNotices fresh;
  fresh.onHelperBack("", 0);
  EXPECT_TRUE(fresh.current(0).empty());
}

TEST(CaptionRestartPolicy, BacksOffOnQuickExitsAndGivesUpOnTooMany) {
  CaptionRestartPolicy p({.firstDelayMs = 250, .maxDelayMs = 1000, .healthyMs = 60000,
                          .maxExits = 5, .windowMs = 300000});
  int64_t now = 0;
  p.started(now);
  std::vector<int64_t> delays;
  // Each run lasts 1000 ms, far below healthyMs, so every exit counts as quick and the delay
  // grows.
  for (int i = 0; i < 5; ++i) {
    now += 1000;
    // attempt numbers the restarts in this series, 1 to 5 here.
    const auto d = p.exited(now);
    ASSERT_TRUE(d.restart) << i;
    EXPECT_EQ(d.attempt, i + 1);
    delays.push_back(d.delayMs);
    // The delay is added to the clock before the next start, so each run still lasts 1000 ms.
    now += d.delayMs;
    p.started(now);
  }
  // At once, then doubling up to the ceiling.
  EXPECT_EQ(delays, (std::vector<int64_t>{0, 250, 500, 1000, 1000}));
  // A sixth exit inside the 300000 ms window, at 8750 ms, is over maxExits, so no restart follows.
  EXPECT_FALSE(p.exited(now + 1000).restart);
  // Asked again by the user: a clean slate.
  p.reset();
  p.started(now + 2000);
  // After reset() a quick exit again waits 0 ms.
  EXPECT_EQ(p.exited(now + 3000).delayMs, 0);
}

TEST(CaptionRestartPolicy, AHealthyRunResetsTheDelayAndOldExitsAreForgotten) {
  CaptionRestartPolicy p;  // 250 ms first delay, healthy after 60 s, 5 exits in 5 minutes
  p.started(0);
  // The first quick exit restarts at once; the second, after another 1000 ms run, waits the 250 ms
  // first delay.
  EXPECT_EQ(p.exited(1000).delayMs, 0);
  p.started(1000);
  EXPECT_EQ(p.exited(2000).delayMs, 250);
  // This run lasts 70000 - 2250 = 67750 ms, over the 60000 ms that counts as healthy.
  p.started(2250);
  // Ran for a minute and more: at once again.
  EXPECT_EQ(p.exited(70000).delayMs, 0);
  // A helper that ends every 70 s is restarted for ever: only exits within 5 minutes count.
  p.reset();
  int64_t now = 70000;
  for (int i = 0; i < 20; ++i) {
    p.started(now);
    now += 70000;
    // Exits 70000 ms apart put at most five inside any 300000 ms window, the number the previous
    // test still restarted.
    ASSERT_TRUE(p.exited(now).restart) << i;
  }
}

TEST(CaptionSources, InputsAreReadAndMonitorsAreSystemAudio) {
  const Json result = Json::parse(R"js({"inputs":[
      {"id":"ci_mic","label":"CI-Mic","isDefault":true},
      {"id":"ci_sink.monitor","label":"Monitor of CI-Sink","isDefault":false},
      {"id":"bt","label":"Bluetooth headset (Jabra)","isDefault":false,"note":"Lower quality"},
      {"id":"hdmi","label":"Loopback","isDefault":false,"note":"System audio"},
      {"label":"no id"}, 7]})js");
  // Of six entries, the one without an id and the one that is not an object are skipped, leaving
  // four.
  const auto inputs = parseInputs(result);
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_FALSE(inputs[0].isSystemAudio());
  // System audio is told by a ".monitor" id or by the note "System audio"; another note, as on the
  // headset, does not count.
  EXPECT_TRUE(inputs[1].isSystemAudio());
  // The display label drops the "Monitor of " lead of a monitor's label.
  EXPECT_EQ(inputs[1].displayLabel(), "CI-Sink");
  EXPECT_FALSE(inputs[2].isSystemAudio());
  EXPECT_TRUE(inputs[3].isSystemAudio());
  EXPECT_TRUE(parseInputs(Json::parse(R"({"inputs":[]})")).empty());
  EXPECT_TRUE(parseInputs(nullptr).empty());

  std::vector<std::string> labels;
  // Options come as the default input named after the default device, each plain input, each
  // system audio, then a call for each system audio.
  for (const auto& o : sourceOptions(inputs)) labels.push_back(o.label);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Default input (CI-Mic)", "CI-Mic", "Bluetooth headset (Jabra)",
                        "System audio (CI-Sink)", "System audio (Loopback)",
                        "Call: you and system audio (CI-Sink)",
                        "Call: you and system audio (Loopback)"}));
}

TEST(CaptionSources, EachChoiceNeedsItsSessions) {
  using C = CaptionSourceChoice;
  const std::vector<CaptionInput> inputs = {{"ci_mic", "CI-Mic", true, ""},
                                            {"ci_sink.monitor", "Monitor of CI-Sink", false, ""}};
  const Json deflt = {{"kind", "default"}};
  const Json monitor = {{"kind", "device"}, {"uniqueID", "ci_sink.monitor"}};
  const Json mic = {{"kind", "device"}, {"uniqueID", "ci_mic"}};
  // A choice is a kind with two ids; when an id names no listed input of the right kind, feedsFor
  // gives nothing.
  const std::vector<std::pair<C, std::optional<std::vector<CaptionFeed>>>> cases = {
      {{C::Kind::defaultInput, "", ""}, std::vector<CaptionFeed>{{"", deflt}}},
      {{C::Kind::input, "ci_mic", ""}, std::vector<CaptionFeed>{{"", mic}}},
      {{C::Kind::input, "gone", ""}, std::nullopt},
      {{C::Kind::systemAudio, "", ""}, std::vector<CaptionFeed>{{"", monitor}}},
      {{C::Kind::systemAudio, "ci_sink.monitor", ""}, std::vector<CaptionFeed>{{"", monitor}}},
      {{C::Kind::systemAudio, "ci_mic", ""}, std::nullopt},
      {{C::Kind::call, "", ""}, std::vector<CaptionFeed>{{"You", deflt}, {"Others", monitor}}},
      {{C::Kind::call, "ci_sink.monitor", "ci_mic"},
       std::vector<CaptionFeed>{{"You", mic}, {"Others", monitor}}},
      {{C::Kind::call, "ci_sink.monitor", "gone"}, std::nullopt},
      {{C::Kind::call, "other.monitor", ""}, std::nullopt},
  };
  for (const auto& [choice, feeds] : cases) {
    SCOPED_TRACE(choice.key());
    // An empty system-audio id falls back to the monitor and an empty call microphone to the
    // default input; a call's feeds are named "You" and "Others".
    EXPECT_EQ(feedsFor(choice, inputs), feeds);
    EXPECT_EQ(C::fromKey(choice.key()), choice);
  }
  EXPECT_EQ(describe({C::Kind::call, "ci_sink.monitor", "ci_mic"}, inputs),
            "Call: CI-Mic and system audio (CI-Sink)");
  // An input not in the list is named by its id and marked as not connected.
  EXPECT_EQ(describe({C::Kind::input, "usb", ""}, inputs), "usb (not connected)");
  EXPECT_EQ(describe({C::Kind::defaultInput, "", ""}, inputs), "Default input (CI-Mic)");
  // With no inputs, system audio has no device to name and is marked as not connected too.
  EXPECT_EQ(describe({C::Kind::systemAudio, "", ""}, {}), "System audio (none) (not connected)");
  // No system audio to be had without a sound server.
  EXPECT_FALSE(feedsFor({C::Kind::call, "", ""}, {}));
  // Unreadable keys, an input key with an empty id among them, give the default choice.
  EXPECT_EQ(C::fromKey("nonsense"), C{});
  EXPECT_EQ(C::fromKey("input:"), C{});
}

TEST(CaptionModels, InstalledAndInstallableLocalesWithProgress) {
  CaptionModels m;
  // The third list is what is installed and the fourth what the rows cover.
  m.onHello({true, std::nullopt, {"en-US"}, {"en-US", "de-DE", "fr-FR"}});
  EXPECT_TRUE(m.isInstalled("en-US"));
  EXPECT_FALSE(m.isInstalled("de-DE"));
  m.onInstallRequested("fr-FR");
  m.onProgress({"fr-FR", 0.5, false, std::nullopt});
  auto rows = m.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].locale, "en-US");
  // fr-FR at half way is not installed, is installing at 0.5, and has no error.
  EXPECT_EQ(rows[2], (CaptionModelRow{"fr-FR", false, true, 0.5, std::nullopt}));
  m.onProgress({"fr-FR", 1.0, true, std::nullopt});
  // A successful finish adds the locale to the installed list, after en-US.
  m.onInstallFinished("fr-FR", true, std::nullopt);
  EXPECT_EQ(m.installedLocales(), (std::vector<std::string>{"en-US", "fr-FR"}));
  m.onInstallRequested("de-DE");
  m.onProgress({"de-DE", 0.2, true, "checksum mismatch"});
  // The row's error is the message given to onInstallFinished, not the progress's shorter one, and
  // the row stops installing.
  m.onInstallFinished("de-DE", false, "installing de-DE assets failed: checksum mismatch");
  rows = m.rows();
  // With fr-FR now installed, index 2 holds de-DE instead.
  EXPECT_EQ(rows[2].locale, "de-DE");
  EXPECT_FALSE(rows[2].installing);
  EXPECT_EQ(rows[2].error, "installing de-DE assets failed: checksum mismatch");
  // A restarted helper's hello is the truth about what is installed.
  m.onHello({true, std::nullopt, {"en-US"}, {"en-US"}});
  // fr-FR, installed before, is dropped because the new hello does not list it.
  EXPECT_EQ(m.installedLocales(), std::vector<std::string>{"en-US"});
}

}  // namespace
}  // namespace quorvel::captions
