/*
 * Turns one input's engine state changes into lines for people, and keeps the name of the input
 * being heard. The engine's log lines say where capture moved, and log() records that; state()
 * reads it on a fallback or a restore. serverGone_ remembers a media reset, so the next resume can
 * be told as about the whole server.
 */
#include "caption_source_news.h"

#include "caption_engine/logic/caption_audio_path_machine.h"

namespace quorvel::tools {

namespace {

// The engine's log lines that name the input capture moved to.
constexpr std::string_view kMovedTo = "[captions] capture moved to audio input ";
constexpr std::string_view kMovedBack = "[captions] capture moved back to audio input ";

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The name starts as the input's label, else its id, else "the default input".
CaptionSourceNews::CaptionSourceNews(CaptionFailureContext context)
    : context_(std::move(context)) {
  hearing_ = !context_.inputLabel.empty() ? context_.inputLabel
             : !context_.input.empty()    ? context_.input
                                          : std::string("the default input");
}

void CaptionSourceNews::log(const std::string& line) {
  // The rest of the line is the input's name: "[captions] capture moved to audio input Headset"
  // sets "Headset"; whichever line came last wins.
  if (startsWith(line, kMovedTo)) movedTo_ = line.substr(kMovedTo.size());
  if (startsWith(line, kMovedBack)) movedTo_ = line.substr(kMovedBack.size());
}

std::optional<CaptionSourceNews::Message> CaptionSourceNews::state(const CaptionStateEvent& e) {
  // Events without a reason say nothing, the no-audio state included.
  if (!e.reason) return std::nullopt;
  const std::string& reason = *e.reason;
  if (reason == CaptionAudioReason::mediaReset) {
    serverGone_ = true;
    return Message{"sound server gone; captions go on when it is back", true};
  }
  if (reason == CaptionAudioReason::inputLost) {
    serverGone_ = false;
    return Message{"input lost: " + hearing_ + " is gone; captions go on when it is back"};
  }
  if (reason == CaptionAudioReason::audioResumed) {
    if (serverGone_) {
      serverGone_ = false;
      return Message{"back: the sound server is running again", true};
    }
    return Message{"back: " + hearing_};
  }
  if (reason == CaptionAudioReason::inputFallback) {
    const std::string gone = hearing_;
    if (!movedTo_.empty()) hearing_ = movedTo_;
    return Message{"fell back to " + hearing_ + " (" + gone + " is gone)"};
  }
  if (reason == CaptionAudioReason::inputRestored) {
    // Without a logged move, the name goes back to the context's label, which may be empty.
    hearing_ = !movedTo_.empty() ? movedTo_ : context_.inputLabel;
    return Message{"back on " + hearing_};
  }
  if (e.state == CaptionState::noAudio) {
    // The silence watchdog's reason: nothing loud enough for a while.
    return Message{CaptionMessages::noSpeech(context_)};
  }
  return std::nullopt;
}

}  // namespace quorvel::tools
