/*
 * Decides which audio input capture should use, and reports each decision as a list of actions
 * (Open, Close, Refresh, Log, Raise) for the caller to carry out. The caller feeds it events:
 * listed for each listing, opened and lost for the stream, serverLost, buffer for each audio
 * buffer, started once, and tick when nextCheckMs is due. current_, open_, held_ and onFallback_
 * record the chosen input, whether its stream is open, whether a hold was raised and whether
 * capture runs away from preferred_. Device mode uses only the preferred input; systemDefault mode
 * may fall back.
 */
#include "caption_engine/audio/caption_input_follower.h"

#include <algorithm>

#include "caption_engine/logic/caption_audio_path_machine.h"

namespace quorvel {

// preferred_ is never reassigned here, while current_ moves as inputs come and go.
CaptionInputFollower::CaptionInputFollower(Mode mode, Input initial)
    : mode_(mode), preferred_(initial), current_(std::move(initial)) {}

std::string CaptionInputFollower::goneLine(const std::string& label) {
  return "[captions] audio input " + label + " is gone; capture ended";
}

const CaptionInputFollower::Input* CaptionInputFollower::listedInput(
    const std::string& name) const {
  for (const Input& input : listing_.inputs) {
    if (input.name == name) return &input;
  }
  return nullptr;
}

// Choice order is preferred_, then (in systemDefault mode only) the listing's default, then the
// first listed input. Names that are empty, in passOver or not in listing_ are skipped. E.g. with
// preferred_ unlisted and the default in passOver, the first other listed input wins.
std::optional<CaptionInputFollower::Input> CaptionInputFollower::pick(
    const std::vector<std::string>& passOver) const {
  auto available = [&](const std::string& name) -> const Input* {
    if (name.empty() || std::find(passOver.begin(), passOver.end(), name) != passOver.end()) {
      return nullptr;
    }
    return listedInput(name);
  };
  if (const Input* preferred = available(preferred_.name)) return *preferred;
  if (mode_ == Mode::device) return std::nullopt;
  if (const Input* named = available(listing_.defaultName)) return *named;
  for (const Input& input : listing_.inputs) {
    if (available(input.name)) return input;
  }
  return std::nullopt;
}

std::optional<CaptionInputFollower::Input> CaptionInputFollower::choose(
    const std::string& gone) const {
  // An input whose stream could not be opened is passed over while another one is there.
  if (std::optional<Input> next = pick({gone, failedOpen_})) return next;
  // If the input that failed to open is the only one left, it is retried rather than choosing
  // nothing.
  return pick({gone});
}

// Only records the choice; open_ stays false until opened() arrives, so a loss before then counts
// in lost() as a failed open.
CaptionInputFollower::Actions CaptionInputFollower::openOn(const Input& input) {
  current_ = input;
  open_ = false;
  stalled_ = false;
  return {Open{input.name}};
}

// Raises held once per reason. A repeat with the same reason adds nothing; a different reason
// raises again.
void CaptionInputFollower::hold(Actions& actions, const char* reason) {
  if (held_ && holdReason_ == reason) return;
  held_ = true;
  holdReason_ = reason;
  actions.push_back(Raise{CaptionAudioPathEvent::held(reason)});
}

CaptionInputFollower::Actions CaptionInputFollower::opened(int64_t nowMs) {
  // Ignores an open with no chosen input or a repeated open.
  if (!current_ || open_) return {};
  open_ = true;
  failures_ = 0;
  if (current_->name == failedOpen_) failedOpen_.clear();
  goneLogged_ = false;
  stalled_ = false;
  // Restarts the stall clock at the moment the stream opened.
  quietSinceMs_ = nowMs;

  Actions actions;
  const Input& input = *current_;
  // When preferred_ reopens after a fallback, restored is raised; after a plain hold, the return
  // is only logged. When the fallback input reopens after a hold, it is only logged too. Any other
  // input raises fellBack and sets onFallback_.
  const bool same = input.name == lastOpened_;
  if (input.name == preferred_.name) {
    if (onFallback_) {
      actions.push_back(Log{"[captions] capture moved back to audio input " + input.label});
      actions.push_back(Raise{CaptionAudioPathEvent::restored(input.label)});
      onFallback_ = false;
    } else if (held_) {
      actions.push_back(Log{"[captions] audio input " + input.label + " is back; capture resumed"});
    }
  } else if (onFallback_ && same) {
    // The fallback input came back after a hold: the host already knows it is on it.
    actions.push_back(Log{"[captions] audio input " + input.label + " is back; capture resumed"});
  } else {
    actions.push_back(Log{"[captions] capture moved to audio input " + input.label});
    actions.push_back(Raise{CaptionAudioPathEvent::fellBack(input.label)});
    onFallback_ = true;
  }
  // Any hold is lifted with resumed, whatever branch above ran.
  if (held_) {
    held_ = false;
    actions.push_back(Raise{CaptionAudioPathEvent::resumed()});
  }
  lastOpened_ = input.name;
  return actions;
}

CaptionInputFollower::Actions CaptionInputFollower::lost(int64_t) {
  if (!current_) return {};
  const Input gone = *current_;
  const bool wasOpen = open_;
  current_.reset();
  open_ = false;
  stalled_ = false;

  Actions actions{Close{}};
  // A loss of an open stream logs once, asks for an immediate refresh and opens another input at
  // once if choose finds one. A loss before opening is a failed open instead.
  if (wasOpen) {
    if (!goneLogged_) actions.push_back(Log{goneLine(gone.label)});
    goneLogged_ = false;
    failures_ = 0;
    // The listing may be a moment old: decide now on what it says (without the lost input) and
    // fetch a fresh one, which corrects the choice if the server has meanwhile named another.
    actions.push_back(Refresh{0});
    if (std::optional<Input> next = choose(gone.name)) {
      for (Action& a : openOn(*next)) actions.push_back(std::move(a));
      return actions;
    }
  } else {
    ++failures_;
    failedOpen_ = gone.name;
    // The delay doubles for each consecutive failure and is capped at kRetryMaxMs. With failures_
    // at 3, the loop doubles twice, giving 4 times kRetryFirstMs.
    int64_t delay = kRetryFirstMs;
    for (int i = 1; i < failures_ && delay < kRetryMaxMs; ++i) delay *= 2;
    actions.push_back(Refresh{std::min(delay, kRetryMaxMs)});
  }
  // Reached when no other input was found or the open failed.
  hold(actions, CaptionAudioReason::inputLost);
  return actions;
}

CaptionInputFollower::Actions CaptionInputFollower::serverLost(int64_t) {
  Actions actions;
  if (current_) {
    actions.push_back(Close{});
    if (open_ && !goneLogged_) actions.push_back(Log{goneLine(current_->label)});
    current_.reset();
  }
  open_ = false;
  stalled_ = false;
  goneLogged_ = false;
  // Failure memory and the listing are dropped because every input will be listed afresh.
  // mediaReset is raised only when not already held, so an earlier inputLost hold keeps its
  // reason.
  failures_ = 0;
  failedOpen_.clear();
  listing_ = {};
  if (!held_) hold(actions, CaptionAudioReason::mediaReset);
  return actions;
}

CaptionInputFollower::Actions CaptionInputFollower::listed(const Listing& listing, int64_t nowMs) {
  listing_ = listing;
  // checkedMs_ only moves forward, so an older listing time cannot pull the next check earlier.
  checkedMs_ = std::max(checkedMs_, nowMs);
  // An input that could not be opened gets a new chance once it has gone and come back.
  if (!failedOpen_.empty() && !listedInput(failedOpen_)) failedOpen_.clear();

  if (!current_) {
    std::optional<Input> next = choose({});
    if (next) return openOn(*next);
    // The server is back, but not the input.
    Actions actions;
    // The server answers again but no input is usable, so a mediaReset hold is re-raised as
    // inputLost.
    if (held_ && holdReason_ == CaptionAudioReason::mediaReset) {
      hold(actions, CaptionAudioReason::inputLost);
    }
    return actions;
  }

  const Input* here = listedInput(current_->name);
  // An open input missing from the listing is handled as its loss.
  if (!here && open_) return lost(nowMs);
  if (!here) {
    // It went before its stream opened: choose again from this listing.
    current_.reset();
    Actions actions{Close{}};
    if (std::optional<Input> next = choose({})) {
      for (Action& a : openOn(*next)) actions.push_back(std::move(a));
    } else {
      hold(actions, CaptionAudioReason::inputLost);
    }
    return actions;
  }
  // Labels follow the listing, so later log lines use the current label.
  current_->label = here->label;

  // In systemDefault mode, capture returns to preferred_ as soon as it is listed. Otherwise it
  // follows a changed default name, in both cases skipping an input that failed to open.
  if (mode_ == Mode::systemDefault && current_->name != preferred_.name) {
    const Input* preferred = listedInput(preferred_.name);
    if (preferred && preferred_.name != failedOpen_) return openOn(*preferred);
    const std::string& named = listing_.defaultName;
    if (!named.empty() && named != current_->name && named != failedOpen_) {
      if (const Input* input = listedInput(named)) return openOn(*input);
    }
  }

  Actions actions;
  // A stall is an open, started, unheld input that the listing reports as not running and that has
  // had no buffer for kStallMs. goneLogged_ then stops a later lost() from logging the line again.
  if (open_ && started_ && !held_ && !here->running && nowMs - quietSinceMs_ >= kStallMs) {
    stalled_ = true;
    goneLogged_ = true;
    actions.push_back(Log{goneLine(current_->label)});
    hold(actions, CaptionAudioReason::inputLost);
  }
  return actions;
}

CaptionInputFollower::Actions CaptionInputFollower::buffer(int64_t nowMs) {
  // Every buffer resets the quiet clock. Only after a stall does it log the return and lift the
  // hold.
  quietSinceMs_ = nowMs;
  if (!stalled_) return {};
  stalled_ = false;
  goneLogged_ = false;
  Actions actions;
  if (current_) {
    actions.push_back(
        Log{"[captions] audio input " + current_->label + " is back; capture resumed"});
  }
  if (held_) {
    held_ = false;
    actions.push_back(Raise{CaptionAudioPathEvent::resumed()});
  }
  return actions;
}

void CaptionInputFollower::started(int64_t nowMs) {
  started_ = true;
  quietSinceMs_ = nowMs;
}

std::optional<int64_t> CaptionInputFollower::nextCheckMs() const {
  // No check is due before started(), without an open input, or while held. Otherwise the check
  // falls due kStallMs after the later of the last buffer and the last check; e.g. quiet since
  // 1000 and checked at 1500 gives 1500 + kStallMs.
  if (!started_ || !current_ || !open_ || held_) return std::nullopt;
  return std::max(quietSinceMs_, checkedMs_) + kStallMs;
}

CaptionInputFollower::Actions CaptionInputFollower::tick(int64_t nowMs) {
  const std::optional<int64_t> due = nextCheckMs();
  // The stall itself is judged in listed() once the refreshed listing arrives. This step only
  // records the check time and asks for that listing.
  if (!due || nowMs < *due) return {};
  checkedMs_ = nowMs;
  return {Refresh{0}};
}

}  // namespace quorvel
