/*
 * Keeps the notices shown above the captions as a list in the order they were shown, with at most
 * one of each kind per speaker. The on... handlers turn helper states, skips, start failures and
 * helper exits into shows and ends of notices, and every change bumps the revision so the window
 * knows to redraw. News carries an end time kNewsMs after it was shown. The caller asks
 * nextExpiryMs when to wake and then calls expire to drop it, while current already hides news
 * past its end.
 */
#include "caption_notices.h"

#include <algorithm>

namespace quorvel::captions {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void CaptionNotices::show(CaptionNoticeKind kind, const std::string& speaker, std::string text,
                          int64_t nowMs, bool news) {
  // Ending first keeps one notice per kind and speaker: a repeat moves to the end of the list with
  // the new text and start time.
  end(kind, speaker);
  notices_.push_back({kind, speaker, std::move(text), nowMs,
                      news ? std::optional<int64_t>(nowMs + kNewsMs) : std::nullopt});
  ++revision_;
}

void CaptionNotices::end(CaptionNoticeKind kind, const std::string& speaker) {
  const auto gone = std::remove_if(notices_.begin(), notices_.end(), [&](const CaptionNotice& n) {
    return n.kind == kind && n.speaker == speaker;
  });
  if (gone != notices_.end()) {
    notices_.erase(gone, notices_.end());
    ++revision_;
  }
}

void CaptionNotices::onState(const std::string& speaker, const CaptionStateNotice& state,
                             int64_t nowMs) {
  // A missing reason counts as empty, which the running branch below reads as a plain recovery.
  const std::string reason = state.reason.value_or("");
  using K = CaptionNoticeKind;
  if (state.state == "running" || state.state == "no_audio") {
    // Any running or no_audio state means recognition is working again. A no_audio state with a
    // reason other than those handled here, or with none, shows the no-speech notice.
    end(K::recognitionFailed, speaker);
    if (reason == "input_lost") {
      end(K::inputBack, speaker);
      end(K::noSpeech, speaker);
      end(K::soundServerLost, speaker);
      show(K::inputLost, speaker, "Input lost — waiting for it to come back", nowMs, false);
    } else if (reason == "media_reset") {
      end(K::inputBack, speaker);
      end(K::noSpeech, speaker);
      show(K::soundServerLost, speaker, "Sound server gone — waiting for it to come back", nowMs,
           false);
    } else if (reason == "audio_resumed") {
      end(K::inputLost, speaker);
      end(K::soundServerLost, speaker);
      show(K::inputBack, speaker, "Input back", nowMs, true);
    } else if (reason == "input_fallback") {
      end(K::inputRestored, speaker);
      show(K::inputFallback, speaker, "Input gone — listening on the default input", nowMs, true);
    } else if (reason == "input_restored") {
      end(K::inputFallback, speaker);
      show(K::inputRestored, speaker, "Back on the chosen input", nowMs, true);
    } else if (state.state == "no_audio") {
      // Silence of 45 s, or no audio at all.
      show(K::noSpeech, speaker, "No speech heard for a while", nowMs, false);
    }
    // Running ends no-speech whatever the reason; only a running state with no reason also ends
    // the input-lost and sound-server-lost notices.
    if (state.state == "running") {
      end(K::noSpeech, speaker);
      if (reason.empty()) {
        end(K::inputLost, speaker);
        end(K::soundServerLost, speaker);
      }
    }
  } else if (state.state == "error") {
    // Any other error shows nothing here.
    if (startsWith(reason, "transcriber results stream failed"))
      show(K::recognitionFailed, speaker, "Recognition failed — starting again", nowMs, false);
  } else if (state.state == "stopped") {
    // Stopping ends the notices about a session's audio and recognition; start failures, helper
    // notices and shared notices stay.
    for (K k : {K::inputLost, K::soundServerLost, K::inputBack, K::inputFallback, K::inputRestored, K::noSpeech,
                K::behind, K::recognitionFailed})
      end(k, speaker);
  } else if (state.state == "unsupported") {
    onUnavailable(nowMs);
  }
}

void CaptionNotices::onSkipped(const std::string& speaker, int64_t skippedMs, int64_t nowMs) {
  // Rounds to the nearest second, with at least 1: 200 ms gives 1 s, 1499 ms gives 1 s and 2500 ms
  // gives 3 s.
  const int64_t seconds = std::max<int64_t>(1, (skippedMs + 500) / 1000);
  show(CaptionNoticeKind::behind, speaker,
       "Behind — skipped " + std::to_string(seconds) + " s to catch up", nowMs, true);
}

void CaptionNotices::onStarting(const std::string& speaker) {
  using K = CaptionNoticeKind;
  for (K k : {K::modelMissing, K::audioUnavailable, K::startFailed, K::recognitionFailed})
    end(k, speaker);
}

void CaptionNotices::onStartFailed(const std::string& speaker, const CaptionReply& err,
                                   const std::string& locale, int64_t nowMs) {
  using K = CaptionNoticeKind;
  if (err.code == "CAPTIONS_UNSUPPORTED") {
    onUnavailable(nowMs);
  } else if (err.code == "CAPTIONS_MODEL_MISSING") {
    show(K::modelMissing, speaker, "No speech model for " + locale + " — install one under Languages",
         nowMs, false);
  } else if (err.code == "CAPTIONS_AUDIO_UNAVAILABLE") {
    show(K::audioUnavailable, speaker, "The input cannot be opened — choose another", nowMs, false);
  } else if (err.code == kHelperGoneCode || err.code == kReplyTimeoutCode) {
    // The helper's own notices say what happened.
  } else {
    show(K::startFailed, speaker, "Captions could not start: " + err.message, nowMs, false);
  }
}

void CaptionNotices::onUnavailable(int64_t nowMs) {
  // The empty speaker makes this a single notice shared by all speakers rather than one per
  // session.
  show(CaptionNoticeKind::unavailable, "", "Captions are not available in this build", nowMs, false);
}

void CaptionNotices::onHelperExited(const std::string& speaker, bool restarting, int64_t nowMs) {
  using K = CaptionNoticeKind;
  // Everything tied to the ended helper goes, including an earlier restarted notice.
  for (K k : {K::inputLost, K::soundServerLost, K::inputBack, K::inputFallback, K::inputRestored,
              K::noSpeech, K::behind, K::recognitionFailed, K::helperRestarted})
    end(k, speaker);
  if (restarting) {
    show(K::helperRestarting, speaker, "Captions stopped unexpectedly — restarting", nowMs, false);
  } else {
    // Giving up replaces the restarting notice rather than showing both.
    end(K::helperRestarting, speaker);
    show(K::helperGaveUp, speaker, "Captions keep stopping — paused; press Start to try again",
         nowMs, false);
  }
}

void CaptionNotices::onHelperBack(const std::string& speaker, int64_t nowMs) {
  using K = CaptionNoticeKind;
  // This is checked before the ends below, so restarted shows only when a restarting or gave-up
  // notice was up; a hello after a normal start shows nothing.
  const bool wasDown = std::any_of(notices_.begin(), notices_.end(), [&](const CaptionNotice& n) {
    return (n.kind == K::helperRestarting || n.kind == K::helperGaveUp) && n.speaker == speaker;
  });
  end(K::helperRestarting, speaker);
  end(K::helperGaveUp, speaker);
  if (wasDown) show(K::helperRestarted, speaker, "Captions restarted", nowMs, true);
}

void CaptionNotices::onInstallFailed(const std::string& locale, const std::string& error,
                                     int64_t nowMs) {
  show(CaptionNoticeKind::installFailed, "", "Installing " + locale + " failed: " + error, nowMs,
       true);
}

void CaptionNotices::onSourceMissing(bool missing, int64_t nowMs) {
  if (!missing) return end(CaptionNoticeKind::sourceMissing, "");
  // A notice already up is left alone, so repeated reports keep its original start time and cause
  // no redraw.
  const bool shown = std::any_of(notices_.begin(), notices_.end(), [](const CaptionNotice& n) {
    return n.kind == CaptionNoticeKind::sourceMissing;
  });
  if (!shown)
    show(CaptionNoticeKind::sourceMissing, "", "The chosen input is not connected — waiting for it",
         nowMs, false);
}

void CaptionNotices::onCannotStart(const std::string& speaker, const std::string& why,
                                   int64_t nowMs) {
  show(CaptionNoticeKind::startFailed, speaker, "Captions could not start: " + why, nowMs, false);
}

void CaptionNotices::forget(const std::string& speaker) {
  // Matches on speaker alone, so every kind for that speaker goes, news included.
  const auto gone = std::remove_if(notices_.begin(), notices_.end(),
                                   [&](const CaptionNotice& n) { return n.speaker == speaker; });
  if (gone != notices_.end()) {
    notices_.erase(gone, notices_.end());
    ++revision_;
  }
}

void CaptionNotices::clear() {
  if (notices_.empty()) return;
  notices_.clear();
  ++revision_;
}

bool CaptionNotices::expire(int64_t nowMs) {
  const auto gone = std::remove_if(notices_.begin(), notices_.end(), [&](const CaptionNotice& n) {
    // Only news has an end time, so conditions stay until something ends them. An end equal to
    // nowMs counts as over, as it does in current.
    return n.untilMs && *n.untilMs <= nowMs;
  });
  if (gone == notices_.end()) return false;
  notices_.erase(gone, notices_.end());
  ++revision_;
  return true;
}

std::vector<CaptionNotice> CaptionNotices::current(int64_t nowMs) const {
  std::vector<CaptionNotice> out;
  for (const CaptionNotice& n : notices_) {
    // Filters without changing the list, so news past its end is hidden even before expire runs.
    if (!n.untilMs || *n.untilMs > nowMs) out.push_back(n);
  }
  return out;
}

std::optional<int64_t> CaptionNotices::nextExpiryMs() const {
  std::optional<int64_t> next;
  for (const CaptionNotice& n : notices_) {
    // Only news counts; with no news up there is nothing to wait for.
    if (n.untilMs && (!next || *n.untilMs < *next)) next = n.untilMs;
  }
  return next;
}

}  // namespace quorvel::captions
