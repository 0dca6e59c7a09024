// One run of the captioner on what its command line names: a file, standard input, one input, or
// several labelled inputs at once (a call), each input with an engine and a session of its own.
// It checks the paths, chooses the inputs, starts the sessions, shows their finals in time order
// (CaptionCallMerge) with what happens to each input (CaptionSourceNews), writes the subtitles,
// and stops everything on Ctrl-C, at a file's end, or when every session has failed.
//
// Threads: run() on the main thread; the engines call back on their own threads, and those calls
// only post to the run's inbox.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_call_merge.h"
#include "caption_cli_options.h"
#include "caption_event_inbox.h"
#include "caption_subtitle_tracks.h"
#include "caption_view.h"

namespace quorvel::tools {

class CaptionRun {
 public:
  explicit CaptionRun(const CaptionCliOptions& options);
  ~CaptionRun();
  CaptionRun(const CaptionRun&) = delete;
  CaptionRun& operator=(const CaptionRun&) = delete;

  // Captions until done; the exit code.
  int run();

 private:
  struct Source;

  std::optional<int> checkFile();
  std::optional<int> prepareSubtitles();
  std::optional<int> chooseSources();
  std::optional<int> chooseInputs();
  std::optional<std::string> spoolStandardInput();
  std::optional<int> startSources();
  void handle(std::deque<CaptionEventInbox::Posted> events);
  void releaseFinals(bool all);
  void say(const Source& source, const std::string& text);
  bool done() const;
  int finish();
  int64_t nowMs() const;

  const CaptionCliOptions& o_;
  // Declared before the sources: the engines' callbacks post to it until the engines are gone.
  CaptionEventInbox inbox_;
  std::vector<std::unique_ptr<Source>> sources_;
  CaptionSubtitleTracks subtitles_;
  std::unique_ptr<CaptionView> view_;
  std::optional<CaptionCallMerge> merge_;
  std::optional<std::string> audioPath_;  // the file captioned, when it is one
  int spoolFd_ = -1;                      // standard input kept in an unlinked file
  int64_t startedAtMs_ = 0;               // wall clock at the start of the shared timeline
  std::optional<std::string> writeFailure_;
  std::string lastServerNews_;  // news of the sound server, told once for all inputs
  int64_t echoes_ = 0;
};

}  // namespace quorvel::tools
