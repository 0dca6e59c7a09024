// What the window can caption, from the helper's list of inputs: the default input, any one
// input, what the machine plays (an output's monitor input, "System audio"), or a call, which
// captions the default input as "You" and the machine's sound as "Others", each on a session of
// its own. A choice is kept as a short key so that it can be remembered between runs. Pure
// functions and values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "caption_host_messages.h"

namespace quorvel::captions {

inline constexpr const char* kYouSpeaker = "You";
inline constexpr const char* kOthersSpeaker = "Others";

struct CaptionInput {
  std::string id;
  std::string label;
  bool isDefault = false;
  std::string note;  // when the helper sends one ("System audio", "Lower quality")

  // What an output plays: the helper notes it as "System audio" (or sends its kind), and the
  // sound servers name every monitor input after its output with ".monitor" at the end.
  bool isSystemAudio() const;
  // The label for people: a monitor's "Monitor of X" is just X.
  std::string displayLabel() const;
  bool operator==(const CaptionInput&) const = default;
};

// The inputs of a captionsAudioInputs result, in its order (entries without an id are skipped).
std::vector<CaptionInput> parseInputs(const Json& result);

struct CaptionSourceChoice {
  enum class Kind { defaultInput, input, systemAudio, call };
  Kind kind = Kind::defaultInput;
  // input: the input. systemAudio: the monitor (empty: the first). call: the monitor heard as
  // "Others" (empty: the first).
  std::string inputId;
  // call: the input heard as "You" (empty: the default input).
  std::string micId;

  // "default", "input:ID", "system" or "system:ID", "call" or "call:MONITOR" or
  // "call:MONITOR|MICROPHONE".
  std::string key() const;
  static CaptionSourceChoice fromKey(const std::string& key);
  bool operator==(const CaptionSourceChoice&) const = default;
};

struct CaptionSourceOption {
  CaptionSourceChoice choice;
  std::string label;
};
// The choices the inputs allow, for a picker: the default input, each microphone-like input,
// each output's sound, and a call of the default input with each output's sound.
std::vector<CaptionSourceOption> sourceOptions(const std::vector<CaptionInput>& inputs);

// What a choice captions, for people, with " (not connected)" when an input it names is not
// listed.
std::string describe(const CaptionSourceChoice& choice, const std::vector<CaptionInput>& inputs);

// One session's source, as captionsStart takes it, and the speaker it is labelled with.
struct CaptionFeed {
  std::string speaker;  // empty unless a call
  Json source;
  bool operator==(const CaptionFeed&) const = default;
};
// The sessions a choice needs; nothing while an input it names is not listed.
std::optional<std::vector<CaptionFeed>> feedsFor(const CaptionSourceChoice& choice,
                                                 const std::vector<CaptionInput>& inputs);

}  // namespace quorvel::captions
