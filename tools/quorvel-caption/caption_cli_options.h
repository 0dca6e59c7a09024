// The captioner's command line: what to caption, how, and where the subtitles go. parse() checks
// the arguments and reports the first problem as text; it touches no file and no device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "caption_engine/base/caption_audio_source.h"

namespace quorvel::tools {

// Exit codes of quorvel-caption, as listed in its --help.
enum CaptionExitCode : int {
  exitOk = 0,
  exitFailed = 1,            // captioning failed (start refused, session error)
  exitBadArguments = 2,      // unknown option, missing value, conflicting options
  exitFileNotFound = 3,      // the audio file does not exist or cannot be read
  exitUnknownDevice = 4,     // --input names no input of this machine
  exitModelMissing = 5,      // the locale's speech model is not installed
  exitUnsupported = 6,       // captions are not available in this build
  exitAudioUnavailable = 7,  // the audio cannot be opened or decoded, or no sound server
  exitCannotWrite = 8,       // a subtitle file cannot be written
};

// An input to caption, as --input ID[=LABEL] names it; the label, when given, leads its lines.
struct CaptionInputChoice {
  std::string id;
  std::optional<std::string> label;
  bool operator==(const CaptionInputChoice&) const = default;
};

struct CaptionCliOptions {
  // The labels of a call's two sides: the default input and what the default output plays.
  static constexpr const char* callNearLabel = "You";
  static constexpr const char* callFarLabel = "Others";

  // The file name that reads the audio from standard input.
  static constexpr const char* standardInput = "-";

  bool help = false;
  bool version = false;
  bool listInputs = false;
  std::optional<std::string> installLocale;
  // The models offered for download: list them, install or remove one by name.
  bool listModels = false;
  std::vector<std::string> installModels;  // in the order given
  std::optional<std::string> removeModel;
  std::optional<std::string> file;   // caption this file ("-": standard input)
  std::vector<CaptionInputChoice> inputs;  // caption these inputs (none: the default input)
  bool call = false;  // caption the default input as "You" and the default output as "Others"
  bool paced = true;
  std::string locale = "en-US";
  std::optional<std::string> modelDir;  // caption with this neural model directory directly
  // Standard input is raw PCM of this format, captioned live as it arrives (--raw).
  std::optional<CaptionAudioSource::StreamFormat> raw;
  std::vector<std::string> terms;
  bool profanityFilter = false;
  bool installIfMissing = false;
  std::optional<std::string> srtPath;
  std::optional<std::string> vttPath;
  size_t maxLineLength = 42;   // subtitle lines, in characters
  double maxCueSeconds = 7.0;  // a subtitle cue's time on screen
  bool json = false;           // one JSON object per final on standard output
  bool meter = false;
  bool verbose = false;

  bool readsStandardInput() const { return file && *file == standardInput; }
  // Whether a live input is captioned (not a file or standard input).
  bool live() const { return !file; }

  // A raw PCM format as --raw gives it: SAMPLE:RATE:CHANNELS, the sample one of s16le, s32le
  // and f32le ("s16le:16000:1"); nothing when it is not one.
  static std::optional<CaptionAudioSource::StreamFormat> parseRawFormat(std::string_view text);

  struct Error {
    std::string message;
  };
  static std::variant<CaptionCliOptions, Error> parse(const std::vector<std::string>& args);
  static std::string usage();
};

}  // namespace quorvel::tools
