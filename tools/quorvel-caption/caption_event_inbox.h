// Events handed from the engines' threads to the captioner's main thread, each with the index of
// the input whose engine raised it. The main thread waits on a pipe that every post (and a
// signal, through CaptionSignals) writes a byte to.
//
// Threads: post() from any thread; the rest on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "caption_engine/api/caption_engine_values.h"
#include "caption_engine/base/caption_mutex.h"

namespace quorvel::tools {

class CaptionEventInbox {
 public:
  using Event = std::variant<CaptionSegmentEvent, CaptionStateEvent, CaptionAssetProgressEvent,
                             CaptionLevelReadingEvent, CaptionSourceEndedEvent,
                             CaptionAudioSkippedEvent, std::string>;
  struct Posted {
    size_t input = 0;
    Event event;
  };

  CaptionEventInbox();
  ~CaptionEventInbox();
  CaptionEventInbox(const CaptionEventInbox&) = delete;
  CaptionEventInbox& operator=(const CaptionEventInbox&) = delete;

  int wakeFd() const { return writeFd_; }

  void post(size_t input, Event e);
  // Waits until an event or a signal arrives, or `wait` has passed (none: no limit); then
  // returns what has been queued.
  std::deque<Posted> waitAndTake(std::optional<std::chrono::milliseconds> wait);
  std::deque<Posted> take();

 private:
  CaptionMutex mutex_;
  std::deque<Posted> queue_ CAPTION_GUARDED_BY(mutex_);
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace quorvel::tools
