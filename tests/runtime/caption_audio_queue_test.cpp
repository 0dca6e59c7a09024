// The bounded hand-off between arriving audio and the recognition thread: a file read as fast as
// it decodes is held back past its bound, capture and paced files skip past theirs at a quiet
// point and resume from the present with a skip mark, marks are never dropped, and closing,
// cancelling or interrupting wake whoever waits.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "caption_engine/runtime/caption_audio_queue.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Queue = CaptionAudioQueue;

// A clock the test moves by hand, so that no buffer waits "too long" unless the test says so.
struct ManualClock {
  std::shared_ptr<Queue::Clock::time_point> now =
      std::make_shared<Queue::Clock::time_point>(Queue::Clock::time_point{});
  std::function<Queue::Clock::time_point()> function() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds by) { *now += by; }
};

// A skipping queue on a clock that stands still.
Queue skipping(int64_t limitMs, const ManualClock& clock = {}) {
  return Queue(Queue::WhenFull::skip, limitMs, clock.function());
}

// A buffer covering startMs..startMs+durationMs of the timeline at the given level.
Queue::Audio audio(int64_t startMs, int64_t durationMs = 100, double levelDb = -20.0) {
  PcmBuffer b(AudioFormat{SampleType::int16, 16000.0, 1, true}, 16);
  b.setFrameLength(16);
  return Queue::Audio{std::move(b), levelDb, startMs, startMs + durationMs};
}

// An item as text: "a0-100" for audio, "break", "end@700", "skip500-900", "interrupted".
std::string describe(const std::optional<Queue::Item>& item) {
  if (!item) return "none";
  if (const auto* a = std::get_if<Queue::Audio>(&*item)) {
    return "a" + std::to_string(a->startMs) + "-" + std::to_string(a->endMs);
  }
  if (const auto* b = std::get_if<Queue::BreakMark>(&*item)) {
    return b->sourceEndedMs ? "end@" + std::to_string(*b->sourceEndedMs) : "break";
  }
  if (const auto* s = std::get_if<Queue::SkipMark>(&*item)) {
    return "skip" + std::to_string(s->fromMs) + "-" + std::to_string(s->toMs);
  }
  return "interrupted";
}

std::vector<std::string> drain(Queue& queue) {
  queue.close();
  std::vector<std::string> out;
  while (auto item = queue.pop()) out.push_back(describe(item));
  return out;
}

TEST(CaptionAudioQueue, AFileReadAsFastAsItDecodesIsHeldBackPastItsBound) {
  Queue queue(Queue::WhenFull::wait, 200);
  ASSERT_TRUE(queue.push(audio(0)));
  ASSERT_TRUE(queue.push(audio(100)));
  auto third = std::async(std::launch::async, [&] { return queue.push(audio(200)); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout) << "held back while full";
  EXPECT_EQ(describe(queue.pop()), "a0-100");
  EXPECT_TRUE(third.get());
  EXPECT_EQ(queue.queuedMs(), 200);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"a100-200", "a200-300"}));
  // One buffer always fits, however long.
  Queue roomy(Queue::WhenFull::wait, 200);
  EXPECT_TRUE(roomy.push(audio(0, 500)));
}

TEST(CaptionAudioQueue, ClosingReleasesAHeldProducerAndDrainsWhatIsQueued) {
  Queue queue(Queue::WhenFull::wait, 100);
  ASSERT_TRUE(queue.push(audio(0)));
  auto held = std::async(std::launch::async, [&] { return queue.push(audio(100)); });
  ASSERT_EQ(held.wait_for(100ms), std::future_status::timeout);
  queue.close();
  EXPECT_FALSE(held.get()) << "refused once closed";
  EXPECT_EQ(describe(queue.pop()), "a0-100") << "what was queued is still handed out";
  EXPECT_FALSE(queue.pop().has_value());
}

// Capture and paced files never wait. Past the bound the newest second of the backlog is cut at
// its quietest buffer: a break closes the utterance there, and what arrives is skipped until the
// recognition thread has taken everything queued; a skip mark then tells the stretch skipped,
// and the first buffer heard again follows it.
TEST(CaptionAudioQueue, PastItsBoundCaptureSkipsFromAQuietPointAndResumesFromThePresent) {
  Queue queue = skipping(500);
  ASSERT_TRUE(queue.push(audio(0)));
  ASSERT_TRUE(queue.push(audio(100)));
  ASSERT_TRUE(queue.push(audio(200, 100, -45.0)));  // a pause between words
  ASSERT_TRUE(queue.push(audio(300)));
  ASSERT_TRUE(queue.push(audio(400)));
  ASSERT_TRUE(queue.push(audio(500)));  // past the bound: cut after the pause
  EXPECT_EQ(queue.queuedMs(), 300);
  ASSERT_TRUE(queue.push(audio(600)));  // skipped: the backlog is still being recognised
  EXPECT_EQ(queue.queuedMs(), 300);
  EXPECT_EQ(describe(queue.pop()), "a0-100");
  EXPECT_EQ(describe(queue.pop()), "a100-200");
  EXPECT_EQ(describe(queue.pop()), "a200-300");
  ASSERT_TRUE(queue.push(audio(700)));  // every buffer queued has been taken: heard again
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"break", "skip300-700", "a700-800"}));
}

TEST(CaptionAudioQueue, ACutWithoutAQuieterBufferKeepsEverythingQueuedAndSkipsTheNewest) {
  Queue queue = skipping(200);
  ASSERT_TRUE(queue.push(audio(0, 100, -30.0)));
  ASSERT_TRUE(queue.push(audio(100, 100, -30.0)));
  ASSERT_TRUE(queue.push(audio(200, 100, -30.0)));  // ties go to the newest: nothing is cut
  EXPECT_EQ(describe(queue.pop()), "a0-100");
  EXPECT_EQ(describe(queue.pop()), "a100-200");
  EXPECT_EQ(describe(queue.pop()), "a200-300");
  EXPECT_EQ(describe(queue.pop()), "break");
  ASSERT_TRUE(queue.push(audio(900)));  // caught up: heard again from here
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"skip300-900", "a900-1000"}));
}

// The end of a file (or an input lost) while skipping: the skipped stretch runs to the newest
// audio, and the end follows it.
TEST(CaptionAudioQueue, ABreakWhileSkippingEndsTheSkipWhereTheAudioIsNow) {
  Queue queue = skipping(200);
  for (int64_t t = 0; t < 500; t += 100) queue.push(audio(t));  // cut after 300, 300-500 skipped
  queue.pushBreak(500);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"a0-100", "a100-200", "a200-300", "break",
                                                    "skip300-500", "end@500"}));
}

// The bound holds in time as well: with a recognizer far slower than the audio, what it kept
// after a cut would still take it many seconds. Audio that has waited longer than the bound when
// the recognition thread comes for it is skipped up to the next mark, which stays in place.
TEST(CaptionAudioQueue, AudioThatWaitedLongerThanTheBoundIsSkippedUpToTheNextMark) {
  ManualClock clock;
  Queue queue = skipping(3000, clock);
  queue.push(audio(0));
  queue.push(audio(100));
  clock.advance(2000ms);
  queue.push(audio(200));
  queue.pushBreak(300);
  queue.push(audio(300));
  EXPECT_EQ(describe(queue.pop()), "a0-100") << "waited no longer than the bound";
  clock.advance(1500ms);  // 3.5 s since the first two arrived, 1.5 s since the third
  EXPECT_EQ(describe(queue.pop()), "skip100-300");
  EXPECT_EQ(describe(queue.pop()), "end@300");
  EXPECT_EQ(describe(queue.pop()), "a300-400");
  EXPECT_EQ(queue.queuedMs(), 0);
}

// While arriving audio is being skipped already (a cut), the audio kept before the cut that then
// waits too long joins the same skip: one stretch, told once.
TEST(CaptionAudioQueue, AudioThatWaitedTooLongDuringASkipJoinsIt) {
  ManualClock clock;
  Queue queue = skipping(300, clock);
  for (int64_t t = 0; t < 400; t += 100) queue.push(audio(t));  // past the bound: cut after 400
  EXPECT_EQ(describe(queue.pop()), "a0-100");
  clock.advance(400ms);
  EXPECT_EQ(describe(queue.pop()), "break") << "the kept audio waited too long";
  ASSERT_TRUE(queue.push(audio(500)));
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"skip100-500", "a500-600"}));
}

TEST(CaptionAudioQueue, MarksAreNeverDroppedAndTwoEqualBreaksAreOne) {
  Queue queue = skipping(100);
  queue.push(audio(0));
  queue.pushBreak();
  queue.pushBreak();
  queue.pushBreak(100);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"a0-100", "break", "end@100"}));
}

TEST(CaptionAudioQueue, CancelEndsTheConsumerAtOnceAndCountsWhatWasNotRecognised) {
  Queue queue = skipping(300);
  queue.push(audio(0));
  auto consumer = std::async(std::launch::async, [&] {
    int items = 0;
    while (queue.pop()) ++items;
    return items;
  });
  // The consumer takes the buffer, then waits for more until the queue is cancelled.
  EXPECT_EQ(consumer.wait_for(100ms), std::future_status::timeout);
  queue.cancel();
  EXPECT_LE(consumer.get(), 1);
  EXPECT_FALSE(queue.push(audio(100)));

  Queue behind = skipping(200);
  for (int64_t t = 0; t < 600; t += 100) behind.push(audio(t));  // 300 ms queued, 300 skipped
  EXPECT_EQ(behind.cancel(), 600);
}

TEST(CaptionAudioQueue, AnInterruptComesBeforeWhatIsQueued) {
  Queue queue = skipping(1000);
  queue.push(audio(0));
  queue.interrupt();
  EXPECT_EQ(describe(queue.pop()), "interrupted");
  EXPECT_EQ(describe(queue.pop()), "a0-100");
  auto waiting = std::async(std::launch::async, [&] { return describe(queue.pop()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  queue.interrupt();
  EXPECT_EQ(waiting.get(), "interrupted");
}

}  // namespace
}  // namespace quorvel
