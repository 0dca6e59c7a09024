// When to end an utterance that the recognizer has not ended by itself. A recognizer ends an
// utterance at a pause; continuous speech, or speech over music or noise, can keep one open for
// minutes, and its words then come late and all at once (and ending it costs more the longer it
// ran). The rule, in audio time:
// - once speech has gone on for pauseAfterMs, the utterance ends at the next pause between words:
//   a buffer pauseDropDb below the speech level (a peak follower that decays slowly);
// - once the utterance has run for lowPointAfterMs, it ends at the first buffer at least as quiet
//   as every buffer of the last lowPointWindowMs;
// - at forceAfterMs it ends, whatever is heard.
// The utterance's clock starts where the last one ended; a stretch without speech counts too, so
// that a recognizer that hears "speech" in noise without words is bounded all the same.
//
// A value type fed once per buffer in audio order (times on the session's audio timeline); the
// session ends the utterance when note() says so, and tells it when one ended otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace quorvel {

class CaptionUtteranceBound {
 public:
  static constexpr int64_t pauseAfterMs = 5000;
  static constexpr int64_t lowPointAfterMs = 12000;
  static constexpr int64_t forceAfterMs = 15000;
  static constexpr int64_t lowPointWindowMs = 1000;
  static constexpr double pauseDropDb = 12.0;
  // How fast the speech level falls back when nothing louder is heard.
  static constexpr double levelDecayDbPerSecond = 6.0;

  // One buffer ending at endMs, of level levelDb (nothing when it cannot be measured), while words
  // are (or are not) being heard. True: end the utterance now, after this buffer (the rule then
  // counts it as ended there).
  bool note(int64_t endMs, std::optional<double> levelDb, bool speechInProgress);
  // The utterance ended at endMs by other means (the recognizer heard a pause, the audio broke
  // off).
  void ended(int64_t endMs);

 private:
  int64_t startMs_ = 0;                  // where the current utterance began
  std::optional<int64_t> speechFromMs_;  // where words began to be heard in it
  std::optional<double> speechDb_;       // the speech level, as of speechAtMs_
  int64_t speechAtMs_ = 0;
  std::deque<std::pair<int64_t, double>> recent_;  // (end, level) of the last window's buffers
};

}  // namespace quorvel
