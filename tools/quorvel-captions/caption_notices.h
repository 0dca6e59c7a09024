// Short notices about the captioning, shown beside the captions and never as captions: an input
// lost and back, a move to another input, no speech for a while, recognition behind and skipping,
// recognition failed, the helper stopped and restarted, captions that cannot start. Each comes
// from what the helper said (a captionState's state and reason, a captionAudioSkipped, a start's
// err) or from the window's own handling of the helper. A notice of a condition lasts until the condition ends;
// a notice of news (an input back) lasts a few seconds. In a call each notice names its speaker.
// A value type: times are the caller's monotonic milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caption_host_messages.h"

namespace quorvel::captions {

enum class CaptionNoticeKind {
  inputLost,
  soundServerLost,
  inputBack,
  inputFallback,
  inputRestored,
  noSpeech,
  behind,
  recognitionFailed,
  helperRestarting,
  helperRestarted,
  helperGaveUp,
  unavailable,
  modelMissing,
  audioUnavailable,
  startFailed,
  installFailed,
  sourceMissing,
};

struct CaptionNotice {
  CaptionNoticeKind kind;
  std::string speaker;  // empty outside a call
  std::string text;
  int64_t sinceMs = 0;
  std::optional<int64_t> untilMs;  // news ends by itself; a condition when it ends

  bool operator==(const CaptionNotice&) const = default;
};

class CaptionNotices {
 public:
  static constexpr int64_t kNewsMs = 5000;

  // A captionState of the speaker's session.
  void onState(const std::string& speaker, const CaptionStateNotice& state, int64_t nowMs);
  // Recognition of the speaker's session fell behind and skipped this much audio to catch up.
  void onSkipped(const std::string& speaker, int64_t skippedMs, int64_t nowMs);
  // A start is on its way: what the last start failed with no longer holds.
  void onStarting(const std::string& speaker);
  // A start was refused with this err (locale: the one asked for).
  void onStartFailed(const std::string& speaker, const CaptionReply& err, const std::string& locale,
                     int64_t nowMs);
  // The helper says captions cannot run at all.
  void onUnavailable(int64_t nowMs);
  // The speaker's helper ended; it is started again (restarting) or given up on.
  void onHelperExited(const std::string& speaker, bool restarting, int64_t nowMs);
  // A restarted helper has said hello.
  void onHelperBack(const std::string& speaker, int64_t nowMs);
  void onInstallFailed(const std::string& locale, const std::string& error, int64_t nowMs);
  // The chosen input is not among the inputs (or is again).
  void onSourceMissing(bool missing, int64_t nowMs);
  // Something else kept captions from starting.
  void onCannotStart(const std::string& speaker, const std::string& why, int64_t nowMs);
  // Everything about the speaker goes (its source is no longer captioned).
  void forget(const std::string& speaker);
  void clear();

  // Drops the news that has ended; true when anything went.
  bool expire(int64_t nowMs);
  // The notices to show, the oldest first.
  std::vector<CaptionNotice> current(int64_t nowMs) const;
  // When the next news ends.
  std::optional<int64_t> nextExpiryMs() const;
  uint64_t revision() const { return revision_; }

 private:
  void show(CaptionNoticeKind kind, const std::string& speaker, std::string text, int64_t nowMs,
            bool news);
  void end(CaptionNoticeKind kind, const std::string& speaker);

  std::vector<CaptionNotice> notices_;
  uint64_t revision_ = 0;
};

}  // namespace quorvel::captions
