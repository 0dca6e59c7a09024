// What the captioner tells about one input while its session runs, told apart by the reason of
// each state change: the input lost ("input_lost"), the sound server gone ("media_reset"), back
// ("audio_resumed"), capture fallen back to another input ("input_fallback", with the input the
// engine's log line names) or moved back ("input_restored"), and no speech for a while (the
// silence reason). Audio skipped because recognition fell behind comes as an event of its own,
// told by the run with CaptionMessages::behind. A value type fed the session's state events and
// log lines in order.
#pragma once

#include <optional>
#include <string>

#include "caption_engine/api/caption_engine_values.h"
#include "caption_messages.h"

namespace quorvel::tools {

class CaptionSourceNews {
 public:
  struct Message {
    std::string text;
    bool wholeServer = false;  // about the sound server, not this input alone
    bool operator==(const Message&) const = default;
  };

  explicit CaptionSourceNews(CaptionFailureContext context);

  // A log line of the input's engine: where capture moved, when it says so.
  void log(const std::string& line);
  // What to tell of a state change, or nothing.
  std::optional<Message> state(const CaptionStateEvent& event);

  const CaptionFailureContext& context() const { return context_; }

 private:
  CaptionFailureContext context_;
  std::string hearing_;  // the input captured now, for people
  std::string movedTo_;  // the input the engine last said capture moved to
  bool serverGone_ = false;
};

}  // namespace quorvel::tools
