// What the caption view shows: the latest finals in the order they were spoken and, after them,
// each speaker's words being heard (the volatile hypothesis), replaced as newer hypotheses come
// and settled in place by the final that ends them. Each speaker is one source with one session
// at a time: one source has one speaker with an empty label; a call has "You" and "Others".
// Times are wall-clock milliseconds (the session's start plus the segment's audio time), so the
// finals of two sessions interleave as they were spoken. In a call, a final of the near side (the
// microphone) that is the far side's words heard again through the speakers (CaptionEchoRule,
// against the far side's kept finals and the words it is hearing) is left out. A value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "caption_host_messages.h"

namespace quorvel::captions {

struct CaptionFinal {
  std::string speaker;
  int64_t startMs = 0;  // wall clock
  int64_t endMs = 0;
  std::string text;
  std::vector<CaptionWord> words;  // wall clock, when the helper sent word times

  bool operator==(const CaptionFinal&) const = default;
};

class CaptionTranscript {
 public:
  // keepFinals: how many of the latest finals the view may still need.
  explicit CaptionTranscript(size_t keepFinals = 12);

  // A session of the speaker is running, its audio time 0 at startedAtMs. Segments of any other
  // session of the speaker are ignored from now on, and its words being heard are dropped.
  void sessionStarted(const std::string& speaker, const std::string& sessionId,
                      int64_t startedAtMs);
  // The speaker's session ended or its helper went away: its words being heard are dropped and
  // its segments are ignored until the next session starts.
  void sessionEnded(const std::string& speaker);

  // Finals of `near` are checked for echo of what `far` said.
  void setEchoSides(std::string near, std::string far);

  enum class Admitted { ignored, heard, settled, echo };
  // A segment from the speaker's helper. A volatile replaces the words being heard; a final is
  // kept (settled(): the final, for the history) and takes the place of the words being heard
  // when they began before it ended. Segments of another session, or not newer (by seq) than
  // the last admitted one, are ignored. A near final that is echo goes like its words being
  // heard, and is not kept (echo).
  Admitted admit(const std::string& speaker, const CaptionSegmentNotice& segment);
  // The final the last admit() settled.
  const CaptionFinal& settled() const { return lastSettled_; }

  struct Span {
    std::string text;
    bool isVolatile = false;
    bool operator==(const Span&) const = default;
  };
  // Consecutive words of one speaker: settled text first, then the words being heard.
  struct Turn {
    std::string speaker;
    std::vector<Span> spans;
    bool operator==(const Turn&) const = default;
  };
  // The kept finals and the words being heard, in time order, joined into turns.
  std::vector<Turn> turns() const;
  // Whether more than one speaker has spoken (the view then labels the turns).
  bool hasSeveralSpeakers() const;
  // Changes whenever turns() may have changed.
  uint64_t revision() const { return revision_; }
  void clear();

 private:
  struct Heard {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string text;
  };
  struct Speaker {
    std::optional<std::string> sessionId;
    int64_t startedAtMs = 0;
    int64_t lastSeq = 0;
    std::optional<Heard> heard;
    bool spoke = false;
  };

  bool isEcho(const CaptionFinal& final) const;

  size_t keepFinals_;
  std::string echoNear_;
  std::string echoFar_;
  std::map<std::string, Speaker> speakers_;
  std::vector<CaptionFinal> finals_;  // in time order, the latest keepFinals_
  CaptionFinal lastSettled_;
  uint64_t revision_ = 0;
};

}  // namespace quorvel::captions
