/*
 * Runs the captioner from its arguments to an exit code: run() checks the named file and subtitle
 * paths, builds one Source per input (an engine, its audio source, a label and a
 * CaptionSourceNews), starts every session, then loops on the event inbox until Ctrl-C or until
 * every source has ended or failed. Engine callbacks only post to inbox_; handle() drains it on
 * the main thread and shifts each session's times onto one shared timeline before feeding
 * CaptionCallMerge. Finals the merge releases go to the subtitle tracks first, then to the view.
 * finish() stops the sessions, flushes held finals, writes the subtitle files durably and picks
 * the exit code.
 */
#include "caption_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "caption_engine/api/caption_engine.h"
#include "caption_media_probe.h"
#include "caption_messages.h"
#include "caption_signals.h"
#include "caption_source_news.h"

namespace quorvel::tools {

namespace {

constexpr const char* kProgram = "quorvel-caption";
// Level readings come this many times a second of audio analysed.
constexpr int64_t kReadingsPerSecond = 24;
// While finals are held for their order, the run looks again this often.
constexpr std::chrono::milliseconds kMergeLook{100};
// The note the engine gives inputs that record what an output plays.
constexpr const char* kSystemAudioNote = "System audio";

void complain(const std::string& message) { std::cerr << kProgram << ": " << message << "\n"; }

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One per captioned input; it owns its engine, and its index in sources_ is the index the
// callbacks post with.
struct CaptionRun::Source {
  Source(std::unique_ptr<CaptionEngine> e, CaptionAudioSource s, std::string l,
         CaptionFailureContext context)
      : engine(std::move(e)), source(std::move(s)), label(std::move(l)), news(std::move(context)) {}

  std::unique_ptr<CaptionEngine> engine;
  CaptionAudioSource source;
  std::string label;  // leads the input's lines; empty for a run of one unlabelled input
  CaptionSourceNews news;
  std::string sessionId;
  int64_t startedAtMs = 0;
  int64_t offsetMs = 0;  // from the session's audio time to the run's shared timeline
  bool started = false;
  bool ended = false;  // a file's end
  bool failed = false;
  CaptionEngineStopAck stopped;
};

CaptionRun::CaptionRun(const CaptionCliOptions& options) : o_(options) {}

// Clearing the wake descriptor keeps a later signal from writing to the inbox's descriptor, which
// goes away with this run; the spooled standard input stays open until here because the engine
// reads it through its descriptor.
CaptionRun::~CaptionRun() {
  CaptionSignals::watch(-1);
  if (spoolFd_ >= 0) ::close(spoolFd_);
}

// Wall milliseconds since the shared timeline began; before startSources sets startedAtMs_ it is
// 0, so this is plain wall time.
int64_t CaptionRun::nowMs() const { return wallMs() - startedAtMs_; }

// Returns an exit code when the run must not go on, nothing otherwise; "-" is only checked for
// being a terminal, and audioPath_ is set only for a named regular file.
std::optional<int> CaptionRun::checkFile() {
  if (o_.readsStandardInput() && isatty(STDIN_FILENO)) {
    complain("standard input is a terminal, not audio; pipe the audio in (… | " +
             std::string(kProgram) + " -)");
    return exitBadArguments;
  }
  if (!o_.file || o_.readsStandardInput()) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(*o_.file, ec);
  if (ec || !std::filesystem::exists(status)) {
    complain("no such audio file: " + *o_.file);
    return exitFileNotFound;
  }
  // A directory would pass the existence check, so it is refused here along with files the process
  // cannot read.
  if (std::filesystem::is_directory(status) || access(o_.file->c_str(), R_OK) != 0) {
    complain("cannot read audio file: " + *o_.file);
    return exitFileNotFound;
  }
  // Whatever exists, is readable and is not a regular file (a FIFO or a device, say) is turned
  // away here, so that a stream is piped in instead.
  if (!std::filesystem::is_regular_file(status)) {
    complain(*o_.file + " is not a regular file; to caption a stream, pipe it in (… | " +
             std::string(kProgram) + " -)");
    return exitFileNotFound;
  }
  audioPath_ = o_.file;
  return std::nullopt;
}

// The subtitle files: refused before anything is captioned when they would destroy a file.
std::optional<int> CaptionRun::prepareSubtitles() {
  CaptionCueLimits limits;
  limits.maxLineLength = o_.maxLineLength;
  // Seconds to whole milliseconds, rounded: 2.0005 s gives 2000.5 + 0.5 = 2001 ms.
  limits.maxCueMs = static_cast<int64_t>(o_.maxCueSeconds * 1000.0 + 0.5);
  if (o_.srtPath && o_.vttPath && CaptionSubtitleFile::sameFile(*o_.srtPath, *o_.vttPath)) {
    complain("--srt and --vtt must name different files");
    return exitBadArguments;
  }
  for (auto [path, format] : {std::pair{&o_.srtPath, CaptionSubtitleFormat::srt},
                              std::pair{&o_.vttPath, CaptionSubtitleFormat::vtt}}) {
    if (!*path) continue;
    // A refused path ends the run before any track is added or any audio is read.
    if (auto refusal = CaptionSubtitleFile::refusal(**path, format, audioPath_)) {
      complain(*refusal);
      return exitBadArguments;
    }
    subtitles_.add(format, **path, limits);
  }
  // Every track is checked for writability only after all have been accepted, still before any
  // captioning.
  for (auto& track : subtitles_.tracks()) {
    if (auto reason = track->file.cannotWrite()) {
      complain("cannot write " + track->file.path() + ": " + *reason);
      return exitCannotWrite;
    }
  }
  return std::nullopt;
}

// Standard input copied into a file that is unlinked at once: the engine reads it, with its
// end, through /proc/self/fd, and nothing is left behind however the run ends. Nothing (after
// saying why) when it could not be made or Ctrl-C came.
std::optional<std::string> CaptionRun::spoolStandardInput() {
  const char* dir = std::getenv("TMPDIR");
  // mkostemp replaces the six X's with a unique name and opens the file; O_CLOEXEC keeps the
  // descriptor from passing to child processes.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/quorvel-caption-stdin-XXXXXX";
  const int out = ::mkostemp(path.data(), O_CLOEXEC);
  if (out < 0) {
    complain("cannot keep standard input in a temporary file: " + std::string(strerror(errno)));
    return std::nullopt;
  }
  ::unlink(path.c_str());
  spoolFd_ = out;
  std::vector<char> buffer(1 << 16);
  int64_t total = 0;
  // A Ctrl-C stops the copy at the next read; EOF (n == 0) ends it normally.
  while (!CaptionSignals::interrupted()) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      complain("cannot read standard input: " + std::string(strerror(errno)));
      return std::nullopt;
    }
    // Writes may be partial, so this loops until all n bytes read are stored; an interrupted write
    // is retried and a zero or failed write gives up.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        complain("cannot keep standard input in " + path + ": " + strerror(errno));
        return std::nullopt;
      }
      done += w;
    }
    const int64_t before = total;
    total += n;
    // The status line changes only when a MiB boundary is crossed: 1,000,000 bytes then 65,536
    // more gives 1,065,536, past 1,048,576, so "1 MiB" is shown.
    if (view_->hasStatusLine() && before / (1 << 20) != total / (1 << 20)) {
      view_->volatileText("reading standard input: " + std::to_string(total >> 20) + " MiB");
    }
  }
  view_->volatileText("");
  if (CaptionSignals::interrupted()) return std::nullopt;
  return "/proc/self/fd/" + std::to_string(out);
}

// Picks the audio in a fixed order: raw PCM on standard input, then spooled standard input, then
// the named file, and otherwise the sound server's inputs.
std::optional<int> CaptionRun::chooseSources() {
  using Src = CaptionFailureContext::Source;
  CaptionFailureContext context;
  context.locale = o_.locale;
  if (o_.raw) {
    // Raw PCM is captioned live, as it arrives; it ends when the writer closes the pipe.
    context.source = Src::standardInput;
    sources_.push_back(std::make_unique<Source>(
        CaptionEngines::makeDefault(),
        CaptionAudioSource::stream(STDIN_FILENO, *o_.raw, "standard input"), "", context));
    return std::nullopt;
  }
  if (o_.readsStandardInput()) {
    const std::optional<std::string> spooled = spoolStandardInput();
    if (!spooled) {
      view_->clear();
      // A Ctrl-C while spooling is a normal stop (exitOk); any other failure has already been
      // told.
      return CaptionSignals::interrupted() ? exitOk : exitFileNotFound;
    }
    context.source = Src::standardInput;
    sources_.push_back(std::make_unique<Source>(CaptionEngines::makeDefault(),
                                                CaptionAudioSource::file(*spooled, o_.paced), "",
                                                context));
    return std::nullopt;
  }
  if (audioPath_) {
    context.source = Src::file;
    context.file = *audioPath_;
    sources_.push_back(std::make_unique<Source>(CaptionEngines::makeDefault(),
                                                CaptionAudioSource::file(*audioPath_, o_.paced),
                                                "", context));
    return std::nullopt;
  }
  return chooseInputs();
}

// The inputs of the sound server to caption, each checked against its listing.
std::optional<int> CaptionRun::chooseInputs() {
  using Src = CaptionFailureContext::Source;
  // This engine lists the inputs and is then reused as the first source's engine, so a single
  // input needs no second engine.
  std::unique_ptr<CaptionEngine> lister = CaptionEngines::makeDefault();
  const std::vector<CaptionAudioInput> inputs = lister->listInputs();
  if (inputs.empty()) {
    complain(CaptionMessages::noSoundServer);
    return exitAudioUnavailable;
  }
  const auto listed = [&](const std::string& id) -> const CaptionAudioInput* {
    for (const CaptionAudioInput& in : inputs) {
      if (in.id == id) return &in;
    }
    return nullptr;
  };
  const CaptionAudioInput* defaultInput = nullptr;
  const CaptionAudioInput* defaultOutput = nullptr;  // listed first among the monitors
  for (const CaptionAudioInput& in : inputs) {
    // The first input marked default and the first carrying the system-audio note are taken; later
    // matches are ignored.
    if (in.isDefault && !defaultInput) defaultInput = &in;
    if (in.note == std::optional<std::string>(kSystemAudioNote) && !defaultOutput)
      defaultOutput = &in;
  }

  std::vector<CaptionInputChoice> choices = o_.inputs;
  // --call replaces any --input choices with the default input and the default output's monitor,
  // under the two call labels.
  if (o_.call) {
    if (!defaultInput) {
      complain("the sound server has no default audio input to caption as " +
               std::string(CaptionCliOptions::callNearLabel) +
               "; give both sides with --input ID=LABEL (see --list-inputs)");
      return exitAudioUnavailable;
    }
    if (!defaultOutput) {
      complain("the sound server has no output whose sound can be captioned as " +
               std::string(CaptionCliOptions::callFarLabel) + " (see --list-inputs)");
      return exitAudioUnavailable;
    }
    choices = {{defaultInput->id, CaptionCliOptions::callNearLabel},
               {defaultOutput->id, CaptionCliOptions::callFarLabel}};
  }

  CaptionFailureContext context;
  context.locale = o_.locale;
  // With nothing chosen, the lister captions the system default, named after the default input
  // when one is listed.
  if (choices.empty()) {
    context.source = Src::defaultInput;
    if (defaultInput) context.inputLabel = defaultInput->label;
    sources_.push_back(std::make_unique<Source>(std::move(lister),
                                                CaptionAudioSource::systemDefault(), "", context));
    return std::nullopt;
  }
  for (const CaptionInputChoice& choice : choices) {
    const CaptionAudioInput* in = listed(choice.id);
    if (!in) {
      complain("unknown input device: " + choice.id + " (see --list-inputs)");
      return exitUnknownDevice;
    }
    context.source = Src::input;
    context.input = in->id;
    context.inputLabel = in->label;
    // Several inputs are told apart by their labels, the server's names unless given.
    std::string label = choice.label ? *choice.label : choices.size() > 1 ? in->label : "";
    std::unique_ptr<CaptionEngine> engine =
        lister ? std::move(lister) : CaptionEngines::makeDefault();
    sources_.push_back(std::make_unique<Source>(
        std::move(engine), CaptionAudioSource::device(in->id), std::move(label), context));
  }
  return std::nullopt;
}

std::optional<int> CaptionRun::startSources() {
  // A file's progress; raw audio on standard input is live and has no length.
  const bool progress = audioPath_ || (o_.readsStandardInput() && !o_.raw);
  for (size_t i = 0; i < sources_.size(); ++i) {
    Source& s = *sources_[i];
    CaptionEventInbox* inbox = &inbox_;
    // Each callback captures its source's index and only posts to the inbox, since the engines
    // call back on their own threads.
    CaptionEngineObservers observers(
        [inbox, i](const CaptionSegmentEvent& e) { inbox->post(i, e); },
        [inbox, i](const CaptionStateEvent& e) { inbox->post(i, e); }, nullptr,
        [inbox, i](const CaptionAssetProgressEvent& e) { inbox->post(i, e); },
        [inbox, i](const std::string& line) { inbox->post(i, line); });
    observers.onSourceEnded = [inbox, i](const CaptionSourceEndedEvent& e) { inbox->post(i, e); };
    observers.onAudioSkipped = [inbox, i](const CaptionAudioSkippedEvent& e) { inbox->post(i, e); };
    s.engine->setObservers(observers);
    // The meter and a file's progress follow the first input.
    if (i == 0 && (o_.meter || (progress && view_->hasStatusLine()))) {
      s.engine->setLevelReadingObserver(
          [inbox](const CaptionLevelReadingEvent& e) { inbox->post(0, e); });
    }

    CaptionEngineStartArgs args;
    // With pid 4321 and two sources the sessions are "quorvel-caption-4321-1" and "-2"; a lone
    // source gets "quorvel-caption-4321".
    args.sessionId = "quorvel-caption-" + std::to_string(getpid()) +
                     (sources_.size() > 1 ? "-" + std::to_string(i + 1) : "");
    args.locale = o_.locale;
    args.source = s.source;
    args.terms = o_.terms;
    args.profanityFilter = o_.profanityFilter;
    args.installIfMissing = o_.installIfMissing;
    s.sessionId = args.sessionId;
    try {
      const CaptionEngineStartAck ack = s.engine->start(args);
      s.started = true;
      s.startedAtMs = static_cast<int64_t>(ack.startedAtMs);
    } catch (const CaptionEngineError& e) {
      // Events already posted, such as install progress, are shown before the failure is told;
      // merge_ is not yet made, so handle() skips the merge here.
      handle(inbox_.take());
      view_->clear();
      CaptionFailureContext context = s.news.context();
      context.supportedLocales = s.engine->capabilities().supportedLocales;
      const std::string who = s.label.empty() ? "" : s.label + ": ";
      complain(who + CaptionMessages::startFailure(e.code(), context));
      if (o_.verbose) complain("engine: " + e.description());
      // Sessions started before the failing one are stopped before the run returns.
      for (auto& other : sources_) {
        if (other->started) other->engine->stop(other->sessionId);
      }
      return CaptionMessages::exitCode(e.code(), !o_.inputs.empty());
    }
  }
  // One timeline for all: the sessions' audio times count from when each began running.
  startedAtMs_ = sources_.front()->startedAtMs;
  for (const auto& s : sources_) startedAtMs_ = std::min(startedAtMs_, s->startedAtMs);
  for (auto& s : sources_) s->offsetMs = s->startedAtMs - startedAtMs_;
  merge_.emplace(sources_.size());
  // A call's sides, by their labels (--call, or inputs labelled as --call labels them): the
  // microphone may hear the others through the speakers.
  std::optional<size_t> near, far;
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i]->label == CaptionCliOptions::callNearLabel) near = i;
    if (sources_[i]->label == CaptionCliOptions::callFarLabel) far = i;
  }
  // Echo handling needs both call labels; with only one side labelled, nothing is treated as echo.
  if (near && far) merge_->setEchoSides(*near, *far);

  if (progress) {
    view_->startProgress(probeDurationMs(sources_.front()->source.asFile()->path));
  } else if (o_.raw) {
    view_->message(std::string(kProgram) + ": listening on standard input \u2014 Ctrl-C to stop");
  } else {
    std::string heard;
    for (const auto& s : sources_) {
      const CaptionFailureContext& c = s->news.context();
      // Input "USB Mic" labelled A and "Monitor" labelled B read "listening on USB Mic as A and
      // Monitor as B".
      std::string name = !c.inputLabel.empty() ? c.inputLabel
                         : !c.input.empty()    ? c.input
                                               : std::string("the default input");
      if (!s->label.empty()) name += " as " + s->label;
      heard += (heard.empty() ? "" : " and ") + name;
    }
    view_->message(std::string(kProgram) + ": listening on " + heard + " \u2014 Ctrl-C to stop");
  }
  return std::nullopt;
}

void CaptionRun::say(const Source& source, const std::string& text) {
  view_->message(std::string(kProgram) + ": " + (source.label.empty() ? "" : source.label + ": ") +
                 text);
}

// Events whose index or session id does not match a current source are dropped, so leftovers from
// another session cannot slip in.
void CaptionRun::handle(std::deque<CaptionEventInbox::Posted> events) {
  for (auto& [index, event] : events) {
    if (index >= sources_.size()) continue;
    Source& s = *sources_[index];
    if (auto* seg = std::get_if<CaptionSegmentEvent>(&event)) {
      if (seg->sessionId != s.sessionId) continue;
      // Segment and word times move onto the shared timeline before anything compares them across
      // inputs.
      seg->tStartMs += s.offsetMs;
      seg->tEndMs += s.offsetMs;
      for (CaptionWord& w : seg->words) {
        w.tStartMs += s.offsetMs;
        w.tEndMs += s.offsetMs;
      }
      // Finals wait in the merge for their time order; partial text goes to the merge and straight
      // to the status line.
      if (seg->kind == CaptionSegmentEvent::Kind::final) {
        if (merge_) merge_->final(index, std::move(*seg));
      } else {
        if (merge_) merge_->hearing(index, seg->tStartMs, seg->text, seg->tEndMs);
        view_->audioReached(seg->tEndMs);
        view_->volatileText(seg->text, s.label);
      }
    } else if (auto* st = std::get_if<CaptionStateEvent>(&event)) {
      if (st->sessionId && *st->sessionId != s.sessionId) continue;
      if (st->state == CaptionState::error) {
        // With one source the failure is told by finish() instead, since all sources have then
        // failed.
        if (!s.failed && sources_.size() > 1) {
          say(s, CaptionMessages::sessionFailure(s.news.context()));
        }
        s.failed = true;
        // The merge stops waiting for this input, so its held finals from other inputs can be
        // released.
        if (merge_) merge_->ended(index);
        if (o_.verbose && st->reason) view_->message("engine: " + *st->reason);
      } else if (auto news = s.news.state(*st)) {
        if (!news->wholeServer) {
          say(s, news->text);
        } else if (news->text != lastServerNews_) {
          // The server's news concerns every input alike: told once.
          lastServerNews_ = news->text;
          view_->message(std::string(kProgram) + ": " + news->text);
        }
      } else if (o_.verbose && st->reason) {
        view_->message("engine: " + *st->reason);
      }
    } else if (auto* p = std::get_if<CaptionAssetProgressEvent>(&event)) {
      // snprintf cuts the line at 159 characters; a fraction of 0.5 reads " 50%".
      char line[160];
      std::snprintf(line, sizeof line, "%s: installing %s: %3.0f%%", kProgram, p->id.c_str(),
                    p->fraction * 100.0);
      view_->message(line);
    } else if (auto* r = std::get_if<CaptionLevelReadingEvent>(&event)) {
      if (r->sessionId != s.sessionId) continue;
      view_->reading(*r, kReadingsPerSecond);
      // The merge gets each level with the time it arrived on the shared timeline.
      if (merge_) merge_->level(index, r->levelDb, nowMs());
    } else if (auto* ended = std::get_if<CaptionSourceEndedEvent>(&event)) {
      if (ended->sessionId != s.sessionId) continue;
      // The file's end is moved onto the shared timeline before the progress view is told how far
      // the audio got.
      view_->audioReached(ended->audioMs + s.offsetMs);
      s.ended = true;
      if (merge_) merge_->ended(index);
    } else if (auto* skipped = std::get_if<CaptionAudioSkippedEvent>(&event)) {
      if (skipped->sessionId != s.sessionId) continue;
      say(s, CaptionMessages::behind(skipped->tEndMs - skipped->tStartMs));
    } else if (auto* line = std::get_if<std::string>(&event)) {
      // Every log line reaches the news, which learns from them where capture moved; they are
      // shown only with --verbose.
      s.news.log(*line);
      if (o_.verbose) view_->message((s.label.empty() ? "" : s.label + ": ") + *line);
    }
  }
}

// With all false only the finals the merge considers due are released; all true flushes everything
// it holds.
void CaptionRun::releaseFinals(bool all) {
  if (!merge_) return;
  for (CaptionCallMerge::Released& r : merge_->release(nowMs(), all)) {
    const Source& s = *sources_[r.input];
    if (r.echo) {
      ++echoes_;
      if (o_.verbose) say(s, "left out as echo: " + r.segment.text);
      continue;
    }
    // The subtitle files first: whatever the terminal has shown is already in them when a second
    // Ctrl-C ends the run at once.
    subtitles_.addFinal(r.segment, s.label);
    // Each final rewrites the files at once, but not durably; only the first write failure is kept
    // and told.
    const auto failure = subtitles_.write(false);
    view_->final(r.segment, s.label, r.input);
    if (failure && !writeFailure_) {
      writeFailure_ = failure;
      view_->message(std::string(kProgram) + ": " + *failure);
    }
  }
}

// Inputs from the sound server never end by themselves, so for them the loop ends only on a Ctrl-C
// or when all of them fail.
bool CaptionRun::done() const {
  return std::all_of(sources_.begin(), sources_.end(),
                     [](const auto& s) { return s->ended || s->failed; });
}

int CaptionRun::run() {
  if (auto code = checkFile()) return *code;
  if (auto code = prepareSubtitles()) return *code;
  // The view exists before chooseSources, because spooling standard input reports its progress
  // through it.
  view_ = std::make_unique<CaptionView>(o_.json, o_.meter);
  // The wake descriptor is set before the handler is installed, so even the first Ctrl-C wakes the
  // waiting loop.
  CaptionSignals::watch(inbox_.wakeFd());
  CaptionSignals::install();
  if (auto code = chooseSources()) return *code;
  if (auto code = startSources()) return *code;

  while (!CaptionSignals::interrupted() && !done()) {
    const bool holding = merge_->holding();
    // The wait times out every kMergeLook only while the merge holds finals; otherwise it blocks
    // until an event or a signal's byte arrives.
    handle(inbox_.waitAndTake(holding ? std::optional(kMergeLook) : std::nullopt));
    releaseFinals(false);
  }
  return finish();
}

int CaptionRun::finish() {
  // Each session's last finals arrive before its stop returns.
  for (auto& s : sources_) {
    // Stopping first means the last finals are already in the inbox for the drain and full release
    // that follow.
    if (s->started) s->stopped = s->engine->stop(s->sessionId);
  }
  handle(inbox_.take());
  releaseFinals(true);
  view_->clear();
  for (auto& s : sources_) {
    // Observers are emptied and the wake descriptor cleared so that nothing posts to the inbox
    // after this point.
    s->engine->setObservers(CaptionEngineObservers{});
    s->engine->setLevelReadingObserver(nullptr);
  }
  CaptionSignals::watch(-1);

  int code = exitOk;
  // The last write is durable; its failure, or any earlier one, makes the exit code
  // exitCannotWrite.
  if (auto failure = subtitles_.write(true)) {
    complain(*failure);
    code = exitCannotWrite;
  } else if (writeFailure_) {
    code = exitCannotWrite;
  }
  int64_t finals = 0;
  int64_t seconds = 0;
  std::string each;
  for (const auto& s : sources_) {
    finals += s->stopped.finals;
    // The sessions run side by side, so the longest one gives the seconds, while finals add up
    // across all of them.
    seconds = std::max(seconds, static_cast<int64_t>(s->stopped.seconds));
    if (!s->label.empty()) {
      each += (each.empty() ? "" : ", ") + s->label + " " + std::to_string(s->stopped.finals);
    }
  }
  std::cerr << kProgram << ": stopped: " << finals << " finals"
            << (sources_.size() > 1 ? " (" + each + ")" : "") << ", " << seconds << " seconds";
  if (echoes_ > 0) std::cerr << "; " << echoes_ << " left out as echo";
  std::cerr << "\n";
  const bool allFailed = std::all_of(sources_.begin(), sources_.end(),
                                     [](const auto& s) { return s->failed; });
  // When every session failed, exitFailed takes the place of any write outcome.
  if (allFailed) {
    complain(CaptionMessages::sessionFailure(sources_.front()->news.context()));
    return exitFailed;
  }
  return code;
}

}  // namespace quorvel::tools
