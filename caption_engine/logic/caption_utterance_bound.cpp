/*
 * Each note first records where speech began and updates a slowly decaying peak level. It also
 * keeps a one-second window of recent levels. It then ends the utterance on the force, pause or
 * low-point test; ended resets the utterance clock.
 */
#include "caption_engine/logic/caption_utterance_bound.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

bool CaptionUtteranceBound::note(int64_t endMs, std::optional<double> levelDb,
                                 bool speechInProgress) {
  // A non-finite level is treated as unmeasured. It then neither moves the speech level, nor is
  // tested, nor is kept in the window.
  if (levelDb && !std::isfinite(*levelDb)) levelDb.reset();
  if (speechInProgress) {
    if (!speechFromMs_) speechFromMs_ = endMs;
  } else {
    speechFromMs_.reset();
  }
  // The speech level follows the loudest buffers and falls back slowly in between.
  if (levelDb) {
    // Example: a peak of -20 dB two seconds ago has decayed to -32 dB, so a buffer at -40 dB
    // leaves the level at -32 dB.
    const double decayed =
        speechDb_ ? *speechDb_ - levelDecayDbPerSecond *
                                     static_cast<double>(std::max<int64_t>(endMs - speechAtMs_, 0)) /
                                     1000.0
                  : *levelDb;
    speechDb_ = std::max(*levelDb, decayed);
    speechAtMs_ = endMs;
  }

  const int64_t runMs = endMs - startMs_;
  bool end = runMs >= forceAfterMs;
  if (!end && levelDb) {
    const bool pause = speechFromMs_ && endMs - *speechFromMs_ >= pauseAfterMs &&
                       *levelDb <= *speechDb_ - pauseDropDb;
    bool lowPoint = runMs >= lowPointAfterMs;
    // The buffer is compared with the window before it is added to it. An empty window passes once
    // the run is long enough.
    for (const auto& [atMs, db] : recent_) lowPoint = lowPoint && *levelDb <= db;
    end = pause || lowPoint;
  }

  if (levelDb) recent_.emplace_back(endMs, *levelDb);
  while (!recent_.empty() && endMs - recent_.front().first >= lowPointWindowMs) recent_.pop_front();
  if (end) ended(endMs);
  return end;
}

void CaptionUtteranceBound::ended(int64_t endMs) {
  startMs_ = endMs;
  speechFromMs_.reset();
}

}  // namespace quorvel
