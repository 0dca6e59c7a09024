// The finals of several inputs captioned at once (a call: "You" and "Others") put into one
// time order, with echo taken out. Each input's recognizer settles an utterance only when its
// speaker pauses, so a final of one input is held until no other input can still settle an
// utterance that began before it: until each other input either shows words being heard that
// began later, or has been silent since (its level, read as the audio arrives, at or below
// kSoundDb), or has shown nothing for long enough (kOnsetMs: speech is heard that long before a
// recognizer shows its first words), or has ended. The level counts because a recognizer that
// is behind shows its first words long after they were said: sound no final has settled yet
// holds the other input's later finals. A final of the near side (the microphone) is
// held until the far side (what the machine plays) has settled everything up to its end, and is
// then dropped when CaptionEchoRule finds it to be the far side's words heard again. No final is
// held longer than kMaxHoldMs past its end.
//
// A value type: times are milliseconds on one timeline shared by the inputs (the caller moves
// each session's times onto it), and nowMs is the same timeline's present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "caption_engine/api/caption_engine_values.h"

namespace quorvel::tools {

class CaptionCallMerge {
 public:
  static constexpr int64_t kOnsetMs = 1000;
  static constexpr int64_t kMaxHoldMs = 6000;
  static constexpr double kSoundDb = -50.0;
  // How long after sound with no final a recognizer behind may still settle words of it.
  static constexpr int64_t kSettleMs = 3000;

  struct Released {
    size_t input = 0;
    CaptionSegmentEvent segment;
    bool echo = false;  // the near side's final was the far side's words: not to be shown
    bool operator==(const Released&) const = default;
  };

  explicit CaptionCallMerge(size_t inputs);

  // Finals of `near` are checked for echo of what `far` said.
  void setEchoSides(size_t near, size_t far);
  // A final of an input.
  void final(size_t input, CaptionSegmentEvent segment);
  // Words being heard on an input (a volatile segment): its utterance began at tStartMs.
  void hearing(size_t input, int64_t tStartMs, const std::string& text, int64_t tEndMs);
  // The input's level as its audio arrives (a reading).
  void level(size_t input, double levelDb, int64_t nowMs);
  // The input gives no more finals (its session stopped or failed).
  void ended(size_t input);

  // The finals that may be shown now, in the order of their starts. With `all`, every final
  // held (the end of the run).
  std::vector<Released> release(int64_t nowMs, bool all = false);
  // Whether finals are being held.
  bool holding() const { return !held_.empty(); }

 private:
  struct Input {
    bool ended = false;
    std::optional<CaptionSegmentEvent> hearing;  // the open utterance, as far as heard
    std::optional<int64_t> soundSinceMs;  // sound heard since then, with no silence between
    int64_t lastSoundMs = 0;              // the last reading above kSoundDb
    int64_t settledToMs = 0;              // the end of its last final
  };
  struct Held {
    size_t input;
    CaptionSegmentEvent segment;
    uint64_t order;  // when it came, among all finals
  };

  // The earliest start an utterance of this input not yet settled can have.
  // echoCheck: for a near final, which waits for every word the far side may still settle.
  int64_t horizon(size_t input, int64_t nowMs, bool echoCheck) const;
  bool ready(const Held& held, int64_t nowMs) const;
  bool isEcho(const Held& held) const;

  std::vector<Input> inputs_;
  std::vector<Held> held_;
  uint64_t came_ = 0;
  std::optional<size_t> near_;
  std::optional<size_t> far_;
  std::vector<CaptionSegmentEvent> farFinals_;  // what the far side said lately
};

}  // namespace quorvel::tools
