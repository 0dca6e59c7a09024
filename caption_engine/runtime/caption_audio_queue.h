// The hand-off between a session's arriving audio and its recognition thread. The audio comes in
// converted and measured, each buffer with its level and its place on the session's audio
// timeline; the recognition thread takes it in order. Besides audio the queue carries marks where
// the audio breaks off (an input lost, a file's end, a stretch skipped): the recognition thread
// closes the utterance in progress there. Marks are never dropped.
//
// How much audio may wait is bounded, in milliseconds of audio:
// - `wait` (a file read as fast as it decodes): the producer is held back until there is room,
//   so the recognizer sets the pace and memory stays bounded whatever the file's length.
// - `skip` (capture, and a file played at real-time pace, which must never be held up): past the
//   bound, the newest part of the backlog is cut at its quietest buffer, a break closes the
//   utterance there, and arriving audio is skipped until the recognition thread has caught up
//   with everything queued; a skip mark with the skipped stretch then comes before the first
//   buffer heard again, so that captions resume from the present. The same bound holds in time:
//   audio that has waited longer than it when the recognition thread comes for it (a recognizer
//   far slower than the audio) is skipped, up to the next mark, and a skip mark takes its place.
//
// Threads: push from the producer's delivery context, pop from the one recognition thread;
// interrupt, close and cancel from any thread. A push held back on a full queue returns when there
// is room or the queue is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <optional>
#include <variant>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/base/pcm_buffer.h"

namespace quorvel {

class CaptionAudioQueue {
 public:
  enum class WhenFull { wait, skip };

  using Clock = std::chrono::steady_clock;
  // A converted buffer, its level (nothing when it cannot be measured) and the stretch of the
  // session's audio timeline it covers; push sets when it arrived.
  struct Audio {
    PcmBuffer buffer;
    std::optional<double> levelDb;
    int64_t startMs = 0;
    int64_t endMs = 0;
    Clock::time_point arrivedAt{};
  };
  struct BreakMark {
    // Present when the break is the source's end, with the audio it delivered.
    std::optional<int64_t> sourceEndedMs;
    bool operator==(const BreakMark&) const = default;
  };
  // A stretch of the timeline that was not recognised.
  struct SkipMark {
    int64_t fromMs = 0;
    int64_t toMs = 0;
    bool operator==(const SkipMark&) const = default;
  };
  // interrupt() was called: the consumer has something else to look at first.
  struct Interrupted {};
  using Item = std::variant<Audio, BreakMark, SkipMark, Interrupted>;

  // How far back from the newest buffer a cut looks for a quiet buffer.
  static constexpr int64_t cutWindowMs = 1000;

  // limitMs: how much audio may wait (at least one buffer always may), and for `skip` how long.
  // clock: the time arrivals are stamped with (tests give their own).
  CaptionAudioQueue(WhenFull whenFull, int64_t limitMs,
                    std::function<Clock::time_point()> clock = Clock::now);

  // False once the queue is closed: the buffer is dropped. A buffer skipped counts as taken.
  bool push(Audio audio);
  void pushBreak(std::optional<int64_t> sourceEndedMs = std::nullopt);

  // The next item, waiting for one; nothing once the queue is closed and drained, or cancelled.
  std::optional<Item> pop();
  // The next pop returns Interrupted (at once, before any queued item).
  void interrupt();

  // No more items are accepted; what is queued is still handed out.
  void close();
  // Closes and drops what is queued: pop ends at once. Returns the milliseconds of audio dropped.
  int64_t cancel();

  // Milliseconds of audio waiting now.
  int64_t queuedMs() const;

 private:
  // Ends a skip in progress: its mark goes in at the end of the queue.
  void endSkip(int64_t toMs) CAPTION_REQUIRES(mutex_);

  const WhenFull whenFull_;
  const int64_t limitMs_;
  const std::function<Clock::time_point()> clock_;
  mutable CaptionMutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_ CAPTION_GUARDED_BY(mutex_);
  int64_t queuedMs_ CAPTION_GUARDED_BY(mutex_) = 0;  // audio among items_
  int64_t queuedBuffers_ CAPTION_GUARDED_BY(mutex_) = 0;
  bool closed_ CAPTION_GUARDED_BY(mutex_) = false;
  bool interrupted_ CAPTION_GUARDED_BY(mutex_) = false;
  // Where the skip in progress began.
  std::optional<int64_t> skipFrom_ CAPTION_GUARDED_BY(mutex_);
  // The end of the newest audio pushed.
  int64_t lastEndMs_ CAPTION_GUARDED_BY(mutex_) = 0;
};

}  // namespace quorvel
