#include "caption_call_merge.h"

#include <algorithm>
#include <limits>

#include "caption_engine/logic/caption_echo_rule.h"

namespace quorvel::tools {

namespace {

// How long the far side's finals are kept to compare the near side's against.
constexpr int64_t kFarMemoryMs = 60'000;

CaptionEchoRule::Final echoFinal(const CaptionSegmentEvent& s) {
  return {s.text, s.tStartMs, s.tEndMs};
}

}  // namespace

CaptionCallMerge::CaptionCallMerge(size_t inputs) : inputs_(inputs) {}

void CaptionCallMerge::setEchoSides(size_t near, size_t far) {
  if (near >= inputs_.size() || far >= inputs_.size() || near == far) return;
  near_ = near;
  far_ = far;
}

void CaptionCallMerge::final(size_t input, CaptionSegmentEvent segment) {
  if (input >= inputs_.size()) return;
  inputs_[input].hearing.reset();
  inputs_[input].settledToMs = std::max(inputs_[input].settledToMs, segment.tEndMs);
  if (far_ && input == *far_) {
    farFinals_.push_back(segment);
    const int64_t keepFrom = segment.tEndMs - kFarMemoryMs;
    std::erase_if(farFinals_, [&](const CaptionSegmentEvent& f) { return f.tEndMs < keepFrom; });
  }
  held_.push_back({input, std::move(segment), came_++});
}

void CaptionCallMerge::hearing(size_t input, int64_t tStartMs, const std::string& text,
                               int64_t tEndMs) {
  if (input >= inputs_.size()) return;
  CaptionSegmentEvent s;
  s.text = text;
  s.tStartMs = tStartMs;
  s.tEndMs = tEndMs;
  inputs_[input].hearing = std::move(s);
}

void CaptionCallMerge::level(size_t input, double levelDb, int64_t nowMs) {
  if (input >= inputs_.size()) return;
  Input& in = inputs_[input];
  if (levelDb > kSoundDb) {
    if (!in.soundSinceMs || nowMs - in.lastSoundMs >= kOnsetMs) in.soundSinceMs = nowMs;
    in.lastSoundMs = nowMs;
  }
}

void CaptionCallMerge::ended(size_t input) {
  if (input >= inputs_.size()) return;
  inputs_[input].ended = true;
  inputs_[input].hearing.reset();
}

int64_t CaptionCallMerge::horizon(size_t input, int64_t nowMs, bool echoCheck) const {
  const Input& in = inputs_[input];
  if (in.ended) return std::numeric_limits<int64_t>::max();
  int64_t horizon = nowMs - kOnsetMs;
  if (in.hearing) horizon = std::min(horizon, in.hearing->tStartMs);
  // Sound that no final has settled yet (a final's last word ends a little before the sound
  // does): an utterance its recognizer has not shown may have begun with it. A short silence
  // inside speech does not end the stretch.
  // For the order, sound that no words came of holds only kSettleMs after it ends; a final that
  // may be echo waits for the far side's words of that sound as long as any final is held.
  const bool unsettled = in.soundSinceMs && in.settledToMs + kOnsetMs < in.lastSoundMs;
  if (unsettled && (echoCheck || nowMs - in.lastSoundMs < kSettleMs)) {
    horizon = std::min(horizon, std::max(*in.soundSinceMs, in.settledToMs));
  }
  return horizon;
}

bool CaptionCallMerge::ready(const Held& held, int64_t nowMs) const {
  if (nowMs - held.segment.tEndMs >= kMaxHoldMs) return true;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (i == held.input) continue;
    // The far side must have settled all it heard up to the end of a near final.
    const bool echoCheck = near_ && held.input == *near_ && i == *far_;
    const int64_t needed = echoCheck ? held.segment.tEndMs : held.segment.tStartMs;
    if (horizon(i, nowMs, echoCheck) < needed) return false;
  }
  return true;
}

bool CaptionCallMerge::isEcho(const Held& held) const {
  if (!near_ || held.input != *near_) return false;
  std::vector<CaptionEchoRule::Final> far;
  for (const CaptionSegmentEvent& f : farFinals_) far.push_back(echoFinal(f));
  // Words the far side is still hearing count too: a long utterance may not be settled yet.
  if (const auto& open = inputs_[*far_].hearing) far.push_back(echoFinal(*open));
  return CaptionEchoRule::isEcho(echoFinal(held.segment), far);
}

std::vector<CaptionCallMerge::Released> CaptionCallMerge::release(int64_t nowMs, bool all) {
  std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
    if (a.segment.tStartMs != b.segment.tStartMs) return a.segment.tStartMs < b.segment.tStartMs;
    return a.order < b.order;
  });
  std::vector<Released> out;
  std::vector<Held> kept;
  bool blocked = false;  // an earlier final is still held: later ones wait unless overdue
  for (Held& h : held_) {
    const bool overdue = nowMs - h.segment.tEndMs >= kMaxHoldMs;
    if (all || overdue || (!blocked && ready(h, nowMs))) {
      const bool echo = isEcho(h);
      out.push_back({h.input, std::move(h.segment), echo});
    } else {
      blocked = true;
      kept.push_back(std::move(h));
    }
  }
  held_ = std::move(kept);
  return out;
}

}  // namespace quorvel::tools
