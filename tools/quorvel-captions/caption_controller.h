// The window's captioning, without the window: the helpers it runs (one; a second for the other
// side of a call), the session on each, and what they feed: the transcript, the history, the
// notices and the models list. A helper that ends unasked is started again with back-off (and
// its session with it); one that stops answering is ended. The inputs are listed when the first
// helper says hello, then every few seconds and whenever a session reports a change of its
// input, so the source picker follows the sound server. One helper is always running, for the
// lists, also while captioning is paused.
//
// Threads: made, used and destroyed on the thread that runs the default GLib main context.
// Observers run there, from the main loop; they may call the controller but not destroy it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_helper_client.h"
#include "caption_history.h"
#include "caption_models.h"
#include "caption_notices.h"
#include "caption_restart_policy.h"
#include "caption_sources.h"
#include "caption_transcript.h"

namespace quorvel::captions {

class CaptionController {
 public:
  struct Options {
    std::vector<std::string> helperArgv;  // the helper program and any arguments
    CaptionRestartPolicy::Limits restartLimits = {};
    int64_t inputsRefreshMs = 5000;
    int64_t startTimeoutMs = 60000;  // a start loads a model
    int64_t commandTimeoutMs = 20000;
    bool echoHelperLog = false;
  };
  struct Observers {
    std::function<void()> onCaptions;                  // the transcript changed
    std::function<void(size_t index)> onHistoryAdded;  // a final entered the history there
    std::function<void()> onNotices;
    std::function<void()> onInputs;
    std::function<void()> onModels;
    std::function<void()> onCaptioning;  // captioning began or ended, or a session came or went
  };

  CaptionController(Options options, Observers observers);
  // Closes the helpers' input: they stop their sessions and end by themselves.
  ~CaptionController();
  CaptionController(const CaptionController&) = delete;
  CaptionController& operator=(const CaptionController&) = delete;

  // What to caption, in which language, with which terms. A change of source or language moves
  // running captions over at once; terms reach running sessions at once.
  void setSource(const CaptionSourceChoice& source);
  void setLocale(const std::string& locale);
  void setTerms(std::vector<std::string> terms);
  const CaptionSourceChoice& source() const { return source_; }
  const std::string& locale() const { return locale_; }
  const std::vector<std::string>& terms() const { return terms_; }

  void startCaptions();
  void stopCaptions();
  bool captioning() const { return wanted_; }
  // How many sessions are running now, and how many the chosen source needs.
  size_t runningSessions() const;
  size_t wantedSessions() const;
  // After the window gave up on a helper that kept ending: try again from a clean slate.
  void retry();

  void refreshInputs();
  void installLocale(const std::string& locale);

  const CaptionTranscript& transcript() const { return transcript_; }
  const CaptionHistory& history() const { return history_; }
  void clearHistory();
  std::vector<CaptionNotice> notices() const;
  const std::vector<CaptionInput>& inputs() const { return inputs_; }
  const CaptionModels& models() const { return models_; }
  const std::optional<CaptionHello>& hello() const { return hello_; }
  // The helpers' process ids, the first helper first (-1 for one not running).
  std::vector<pid_t> helperPids() const;

 private:
  struct Slot;
  void spawn(size_t index);
  void onHello(size_t index, const CaptionHello& hello);
  void onEvent(size_t index, const CaptionHelperLine& line);
  void onExit(size_t index, int status);
  void apply();
  void startSession(size_t index);
  void stopSession(size_t index);
  void restartSessionLater(size_t index);
  void dropSlot(size_t index);
  void retire(std::unique_ptr<CaptionHelperClient> client);
  std::string speaker(size_t index) const;
  void noticesChanged();
  void armNoticeExpiry();
  void notify(const std::function<void()>& observer) const;

  Options options_;
  Observers observers_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<CaptionHelperClient>> retired_;
  unsigned retireSource_ = 0;
  CaptionSourceChoice source_;
  std::string locale_ = "en-US";
  std::vector<std::string> terms_;
  bool wanted_ = false;
  uint64_t sessionCounter_ = 0;
  CaptionTranscript transcript_;
  CaptionHistory history_;
  CaptionNotices notices_;
  CaptionModels models_;
  std::optional<CaptionHello> hello_;
  std::vector<CaptionInput> inputs_;
  bool inputsKnown_ = false;
  bool inputsAsked_ = false;
  unsigned inputsSource_ = 0;
  unsigned noticeSource_ = 0;
  uint64_t noticeRevision_ = UINT64_MAX;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel::captions
