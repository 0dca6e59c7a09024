/*
 * Turns the helper's segments into what the caption view shows, keeping per-speaker session state
 * and a bounded, start-ordered list of finals. sessionStarted and sessionEnded decide which
 * session's segments admit accepts. admit shifts segment times to wall clock by adding the
 * session's startedAtMs, stores a volatile as the speaker's hypothesis, and inserts a final in
 * start order once it passes the echo check against the far side. turns() merges kept finals with
 * the hypotheses into speaker turns, and revision_ moves whenever that output may change.
 */
#include "caption_transcript.h"

#include <algorithm>

#include "caption_engine/logic/caption_echo_rule.h"

namespace quorvel::captions {

// A keepFinals of 0 becomes 1; otherwise the trim in admit would erase the final it had just
// inserted.
CaptionTranscript::CaptionTranscript(size_t keepFinals) : keepFinals_(std::max<size_t>(keepFinals, 1)) {}

void CaptionTranscript::sessionStarted(const std::string& speaker, const std::string& sessionId,
                                       int64_t startedAtMs) {
  Speaker& s = speakers_[speaker];
  s.sessionId = sessionId;
  s.startedAtMs = startedAtMs;
  // The sequence restarts with the new session, so its first segment is admitted with any seq
  // above 0.
  s.lastSeq = 0;
  // The revision changes only when a hypothesis that turns() was showing is dropped.
  if (s.heard) ++revision_;
  s.heard.reset();
}

void CaptionTranscript::sessionEnded(const std::string& speaker) {
  const auto it = speakers_.find(speaker);
  if (it == speakers_.end()) return;
  it->second.sessionId.reset();
  if (it->second.heard) ++revision_;
  it->second.heard.reset();
}

void CaptionTranscript::setEchoSides(std::string near, std::string far) {
  echoNear_ = std::move(near);
  echoFar_ = std::move(far);
}

bool CaptionTranscript::isEcho(const CaptionFinal& final) const {
  // Only the near side's finals are checked, and with no sides set (empty echoNear_) nothing
  // counts as echo.
  if (echoNear_.empty() || final.speaker != echoNear_) return false;
  std::vector<CaptionEchoRule::Final> far;
  for (const CaptionFinal& f : finals_) {
    if (f.speaker == echoFar_) far.push_back({f.text, f.startMs, f.endMs});
  }
  // Words the far side is still hearing count too: its recognizer may settle them later.
  if (const auto it = speakers_.find(echoFar_); it != speakers_.end() && it->second.heard) {
    const Heard& h = *it->second.heard;
    far.push_back({h.text, h.startMs, h.endMs});
  }
  return CaptionEchoRule::isEcho({final.text, final.startMs, final.endMs}, far);
}

CaptionTranscript::Admitted CaptionTranscript::admit(const std::string& speaker,
                                                     const CaptionSegmentNotice& segment) {
  const auto it = speakers_.find(speaker);
  if (it == speakers_.end()) return Admitted::ignored;
  Speaker& s = it->second;
  // Within a session seq must strictly rise: after seq 5, a repeated 5 or a late 4 is dropped.
  if (!s.sessionId || *s.sessionId != segment.sessionId || segment.seq <= s.lastSeq)
    return Admitted::ignored;
  s.lastSeq = segment.seq;
  s.spoke = true;
  ++revision_;
  // Example: a session started at 1000000 ms with tStartMs 2500 gives a start of 1002500.
  const int64_t startMs = s.startedAtMs + segment.tStartMs;
  const int64_t endMs = s.startedAtMs + segment.tEndMs;
  if (!segment.isFinal) {
    s.heard = Heard{startMs, endMs, segment.text};
    return Admitted::heard;
  }
  CaptionFinal f{speaker, startMs, endMs, segment.text, {}};
  for (const CaptionWord& w : segment.words)
    f.words.push_back({w.text, s.startedAtMs + w.tStartMs, s.startedAtMs + w.tEndMs});
  // The words being heard were this utterance when they began before it ended; words that began
  // later belong to the next one and stay.
  if (s.heard && s.heard->startMs < endMs) s.heard.reset();
  // An echo final has already cleared the hypothesis and bumped the revision, but it is not kept
  // and lastSettled_ stays the previous final.
  if (isEcho(f)) return Admitted::echo;
  // Finals of one speaker come in order; the other speaker's may have come first.
  const auto at = std::upper_bound(
      finals_.begin(), finals_.end(), f.startMs,
      [](int64_t start, const CaptionFinal& other) { return start < other.startMs; });
  // upper_bound places the final after any with the same start, so ties keep arrival order.
  finals_.insert(at, f);
  // Trimming drops the earliest finals by start time, whichever speaker they belong to.
  if (finals_.size() > keepFinals_)
    finals_.erase(finals_.begin(), finals_.begin() + static_cast<long>(finals_.size() - keepFinals_));
  lastSettled_ = std::move(f);
  return Admitted::settled;
}

std::vector<CaptionTranscript::Turn> CaptionTranscript::turns() const {
  struct Piece {
    int64_t startMs;
    // These pointers into finals_ and speakers_ hold only for this call, which modifies neither.
    const std::string* speaker;
    const std::string* text;
    bool isVolatile;
  };
  std::vector<Piece> pieces;
  for (const CaptionFinal& f : finals_) pieces.push_back({f.startMs, &f.speaker, &f.text, false});
  for (const auto& [name, s] : speakers_) {
    if (s.heard) pieces.push_back({s.heard->startMs, &name, &s.heard->text, true});
  }
  // On a tie the settled words come first: they were spoken up to that time.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.startMs < b.startMs || (a.startMs == b.startMs && !a.isVolatile && b.isVolatile);
  });
  std::vector<Turn> out;
  for (const Piece& p : pieces) {
    // A new turn begins at each change of speaker: You, Others, You gives three turns.
    if (out.empty() || out.back().speaker != *p.speaker) out.push_back({*p.speaker, {}});
    std::vector<Span>& spans = out.back().spans;
    // Adjacent pieces of the same kind join with a space; a speaker's settled text followed by
    // their hypothesis stays as two spans.
    if (!spans.empty() && spans.back().isVolatile == p.isVolatile) {
      spans.back().text += ' ';
      spans.back().text += *p.text;
    } else {
      spans.push_back({*p.text, p.isVolatile});
    }
  }
  return out;
}

bool CaptionTranscript::hasSeveralSpeakers() const {
  size_t spoke = 0;
  // spoke is set by any admitted segment and is reset only by clear(), not when a session ends.
  for (const auto& [name, s] : speakers_) spoke += s.spoke ? 1 : 0;
  return spoke > 1;
}

// Sessions and their seq counters are kept, so running sessions go on being admitted; only text
// and spoke flags are reset.
void CaptionTranscript::clear() {
  finals_.clear();
  for (auto& [name, s] : speakers_) {
    s.heard.reset();
    s.spoke = false;
  }
  ++revision_;
}

}  // namespace quorvel::captions
