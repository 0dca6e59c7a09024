/*
 * Turns engine error codes and the captioner's context into user-facing text and exit codes.
 * startFailure and installFailure switch on the code, and for audio errors startFailure also
 * switches on the source. startFailed, and any case that breaks out, ends in a generic sentence.
 * modelMissing uses localeSupported to tell a locale that has no model at all from one whose model
 * is merely not installed.
 */
#include "caption_messages.h"

#include <algorithm>
#include <cctype>

#include "caption_cli_options.h"

namespace quorvel::tools::CaptionMessages {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string language(const std::string& tag) {
  const std::string l = lower(tag);
  // Takes the language part of a tag: "pt_BR" and "PT-br" both give "pt", and a tag with no dash
  // or underscore comes back whole, lowercased.
  const size_t dash = l.find_first_of("-_");
  return dash == std::string::npos ? l : l.substr(0, dash);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  // An empty list reads "none", so the message shows "(models: none)".
  return out.empty() ? "none" : out;
}

std::string inputName(const CaptionFailureContext& c) {
  if (c.source == CaptionFailureContext::Source::defaultInput) {
    return c.inputLabel.empty() ? "the default audio input" : c.inputLabel + ", the default input";
  }
  // A labelled input shows its label with the id in brackets, for example "audio input Mic [3]".
  return c.inputLabel.empty() ? "audio input " + c.input
                              : "audio input " + c.inputLabel + " [" + c.input + "]";
}

std::string modelMissing(const CaptionFailureContext& c, bool installing) {
  // Checked before `installing`: when no supported locale matches even by language, installing
  // cannot help, so the message points to another --locale instead.
  if (!localeSupported(c.locale, c.supportedLocales)) {
    return "there is no speech model for " + c.locale +
           " on this machine (models: " + joined(c.supportedLocales) +
           "); add one to the model store, as the README describes, or choose another --locale";
  }
  if (installing) return "the speech model for " + c.locale + " could not be installed";
  return "the speech model for " + c.locale +
         " is not installed: pass --install-if-missing, or install it first with "
         "--install-locale " +
         c.locale;
}

}  // namespace

int exitCode(CaptionEngineErrorCode code, bool namedInput) {
  switch (code) {
    case CaptionEngineErrorCode::unsupported:
      return exitUnsupported;
    case CaptionEngineErrorCode::modelMissing:
      return exitModelMissing;
    case CaptionEngineErrorCode::audioUnavailable:
      // An unavailable input the user named with --input exits 4; without a named input it is a
      // general audio failure and exits 7.
      return namedInput ? exitUnknownDevice : exitAudioUnavailable;
    case CaptionEngineErrorCode::startFailed:
      break;
  }
  return exitFailed;
}

bool localeSupported(const std::string& locale, const std::vector<std::string>& supported) {
  const std::string want = lower(locale);
  const std::string lang = language(locale);
  return std::any_of(supported.begin(), supported.end(),
                     [&](const std::string& s) { return lower(s) == want || language(s) == lang; });
}

std::string startFailure(CaptionEngineErrorCode code, const CaptionFailureContext& c) {
  using Source = CaptionFailureContext::Source;
  switch (code) {
    case CaptionEngineErrorCode::unsupported:
      return "captions are not available: this build of the engine has no speech recognizer";
    case CaptionEngineErrorCode::modelMissing:
      return modelMissing(c, false);
    case CaptionEngineErrorCode::audioUnavailable:
      switch (c.source) {
        case Source::file:
          return "cannot caption " + c.file + ": it is not audio that FFmpeg can decode";
        case Source::standardInput:
          return "cannot caption standard input: it is not audio that FFmpeg can decode";
        case Source::input:
        case Source::defaultInput:
          // The sound server check comes first, since without a server neither a named nor a
          // default input can be opened.
          if (!c.soundServer) return noSoundServer;
          // An unlabelled default input is taken to mean the server reported no default input at
          // all.
          if (c.source == Source::defaultInput && c.inputLabel.empty()) {
            return "the sound server has no default audio input; choose one with --input (see "
                   "--list-inputs)";
          }
          return "cannot capture from " + inputName(c) + "; see --list-inputs";
      }
      break;
    case CaptionEngineErrorCode::startFailed:
      break;
  }
  return "the speech recognizer could not start";
}

std::string installFailure(CaptionEngineErrorCode code, const CaptionFailureContext& c) {
  switch (code) {
    case CaptionEngineErrorCode::unsupported:
      // Reuses the start wording: without a recognizer there is nothing to install a model for.
      return startFailure(code, c);
    case CaptionEngineErrorCode::modelMissing:
      return modelMissing(c, true);
    case CaptionEngineErrorCode::audioUnavailable:
    case CaptionEngineErrorCode::startFailed:
      break;
  }
  return "the speech model for " + c.locale + " could not be installed";
}

std::string sessionFailure(const CaptionFailureContext&) {
  return "the speech recognizer failed while captioning; what it had heard is kept";
}

std::string noSpeech(const CaptionFailureContext& c) {
  using Source = CaptionFailureContext::Source;
  if (c.source == Source::input || c.source == Source::defaultInput) {
    return "no speech heard for a while on " + inputName(c) +
           "; is it the right input? See --list-inputs";
  }
  return "no speech heard for a while";
}

std::string behind(int64_t skippedMs) {
  // Rounds to the nearest second with a floor of 1: 1499 ms gives 1999/1000 = 1 s, 2500 ms gives 3
  // s and 200 ms gives 1 s.
  const int64_t seconds = std::max<int64_t>(1, (skippedMs + 500) / 1000);
  return "recognition is behind: skipped " + std::to_string(seconds) + " s";
}

}  // namespace quorvel::tools::CaptionMessages
