// The window's side of the wire, against a fake helper over real pipes: replies matched by id in
// any order, deadlines, a helper that goes away or stops reading, events and overlong lines.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <fstream>

#include "tests/captions/main_loop_wait.h"
#include "tests/support/temp_dir.h"
#include "tools/quorvel-captions/caption_helper_client.h"

namespace quorvel::captions {
namespace {

const std::string kFake = QUORVEL_BINARY_DIR "/bin/quorvel-fake-caption-helper";

using testing::runUntil;

struct Recorder {
  std::vector<CaptionHelperLine> events;
  std::optional<CaptionHello> hello;
  std::optional<int> exitStatus;
  CaptionHelperClient::Observers observers() {
    return {[this](const CaptionHello& h) { hello = h; },
            [this](const CaptionHelperLine& l) { events.push_back(l); },
            [this](int status) { exitStatus = status; }};
  }
};

std::unique_ptr<CaptionHelperClient> startFake(Recorder& r, std::vector<std::string> args = {}) {
  args.insert(args.begin(), kFake);
  auto client = std::make_unique<CaptionHelperClient>(args, r.observers());
  std::string error;
  EXPECT_TRUE(client->start(&error)) << error;
  EXPECT_TRUE(runUntil([&] { return r.hello.has_value(); }));
  return client;
}

TEST(CaptionHelperClient, RepliesReachTheirOwnCommandWhateverTheOrder) {
  Recorder r;
  auto client = startFake(r, {"--start-delay-ms", "300", "--installed", "en-US,de-DE"});
  EXPECT_EQ(r.hello->installedLocales, (std::vector<std::string>{"en-US", "de-DE"}));
  std::vector<std::string> order;
  std::optional<CaptionReply> started, inputs;
  client->send("captionsStart",
               {{"sessionId", "s1"}, {"locale", "en-US"}, {"source", {{"kind", "default"}}}},
               10000, [&](const CaptionReply& reply) {
                 order.push_back("start");
                 started = reply;
               });
  client->send("captionsAudioInputs", nullptr, 5000, [&](const CaptionReply& reply) {
    order.push_back("inputs");
    inputs = reply;
  });
  // The start's captionState events come as events, in order, "running" after its ack.
  std::vector<std::string> states;
  const auto stateEvents = [&] {
    states.clear();
    for (const auto& e : r.events) {
      if (const auto* s = std::get_if<CaptionStateNotice>(&e.message)) states.push_back(s->state);
    }
    return states.size() == 2;
  };
  ASSERT_TRUE(runUntil([&] { return order.size() == 2 && stateEvents(); }));
  // The start is answered 300 ms late, after the command sent behind it.
  EXPECT_EQ(order, (std::vector<std::string>{"inputs", "start"}));
  ASSERT_TRUE(started->ok);
  EXPECT_EQ(started->result["state"], "running");
  ASSERT_TRUE(inputs->ok);
  EXPECT_EQ(inputs->result["inputs"][0]["id"], "fake_mic");
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running"}));
}

TEST(CaptionHelperClient, AnUnansweredCommandGetsATimeoutAndTheHelperGoesOn) {
  Recorder r;
  auto client = startFake(r, {"--silent-op", "captionsStatus"});
  std::optional<CaptionReply> status, inputs;
  const int64_t sent = monotonicMs();
  client->send("captionsStatus", nullptr, 300, [&](const CaptionReply& reply) { status = reply; });
  ASSERT_TRUE(runUntil([&] { return status.has_value(); }));
  EXPECT_GE(monotonicMs() - sent, 300);
  EXPECT_FALSE(status->ok);
  EXPECT_EQ(status->code, kReplyTimeoutCode);
  client->send("captionsAudioInputs", nullptr, 5000, [&](const CaptionReply& reply) { inputs = reply; });
  ASSERT_TRUE(runUntil([&] { return inputs.has_value(); }));
  EXPECT_TRUE(inputs->ok);
}

TEST(CaptionHelperClient, AHelperThatEndsAnswersEveryPendingCommandThenSaysSo) {
  Recorder r;
  auto client = startFake(r, {"--start-delay-ms", "60000"});
  std::vector<std::string> seen;
  client->send("captionsStart",
               {{"sessionId", "s1"}, {"locale", "en-US"}, {"source", {{"kind", "default"}}}}, 0,
               [&](const CaptionReply& reply) {
                 EXPECT_EQ(reply.code, kHelperGoneCode);
                 // The exit is told after every pending command has been answered.
                 EXPECT_FALSE(r.exitStatus.has_value());
                 seen.push_back("start");
               });
  client->send("fakeExit", {{"status", 3}}, 0, [&](const CaptionReply& reply) {
    EXPECT_EQ(reply.code, kHelperGoneCode);
    seen.push_back("exit");
  });
  ASSERT_TRUE(runUntil([&] { return r.exitStatus.has_value(); }));
  EXPECT_EQ(*r.exitStatus, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "exit"}));
  EXPECT_FALSE(client->running());
  // A command to a helper that has gone is answered from the main loop, not from inside send().
  bool answered = false;
  client->send("captionsStatus", nullptr, 1000, [&](const CaptionReply& reply) {
    EXPECT_EQ(reply.code, kHelperGoneCode);
    answered = true;
  });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(runUntil([&] { return answered; }));
}

TEST(CaptionHelperClient, AHelperThatStopsReadingNeverBlocksTheWindow) {
  Recorder r;
  auto client = startFake(r, {"--ignore-input"});
  // 2 MiB of commands into a pipe of 64 KiB that nobody reads: every send returns at once; what
  // does not fit in the queue is answered as not delivered.
  const std::string big(1024, 'x');
  size_t refused = 0, answered = 0;
  const int64_t before = monotonicMs();
  for (int i = 0; i < 2048; ++i) {
    client->send("captionsSetContext", {{"sessionId", "s"}, {"terms", {big}}}, 0,
                 [&](const CaptionReply& reply) {
                   ++answered;
                   if (reply.code == kHelperGoneCode) ++refused;
                 });
  }
  EXPECT_LT(monotonicMs() - before, 5000);
  ASSERT_TRUE(runUntil([&] { return answered >= 900; }));
  EXPECT_GE(refused, 900u);  // more than 1 MiB could not be queued
  EXPECT_LT(refused, 2048u);
  client->kill();
  ASSERT_TRUE(runUntil([&] { return r.exitStatus.has_value(); }));
  EXPECT_EQ(*r.exitStatus, 128 + 9);
  EXPECT_EQ(answered, 2048u);  // the queued ones too, once the helper was gone
}

TEST(CaptionHelperClient, EventsComeThroughAndAnOverlongLineIsDroppedAlone) {
  Recorder r;
  auto client = startFake(r);
  bool acked = false;
  client->send("fakeEmit",
               {{"longLine", CaptionHelperProcess::kMaxLineBytes + 10},
                {"lines",
                 {Json{{"t", "evt"}, {"ev", "captionRecording"}, {"data", Json::object()}, {"tsMs", 1}},
                  Json{{"t", "evt"}, {"ev", "captionSegment"}, {"data", {{"sessionId", "s"}, {"seq", 2}, {"kind", "final"}, {"tStartMs", 0}, {"tEndMs", 10}, {"text", "kept"}, {"locale", "en-US"}}}, {"tsMs", 1}}}}},
               10000, [&](const CaptionReply& reply) { acked = reply.ok; });
  ASSERT_TRUE(runUntil([&] { return acked; }));
  ASSERT_EQ(r.events.size(), 1u);
  const auto* s = std::get_if<CaptionSegmentNotice>(&r.events[0].message);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->text, "kept");
}

TEST(CaptionHelperClient, ClosingItsInputEndsTheHelperCleanly) {
  Recorder r;
  auto client = startFake(r);
  client->closeInput();
  ASSERT_TRUE(runUntil([&] { return r.exitStatus.has_value(); }));
  EXPECT_EQ(*r.exitStatus, 0);
  EXPECT_FALSE(client->recentLog().empty());
  EXPECT_EQ(client->recentLog().front(), "[helper.mac] quorvel caption helper ready");
}

TEST(CaptionHelperClient, AProgramThatCannotStartSaysWhy) {
  Recorder r;
  CaptionHelperClient client({"/nonexistent/helper"}, r.observers());
  std::string error;
  EXPECT_FALSE(client.start(&error));
  EXPECT_NE(error.find("/nonexistent/helper"), std::string::npos) << error;
}

}  // namespace
}  // namespace quorvel::captions
