/*
 * Turns the helper's input list into CaptionInput values, offers them as source choices, and maps
 * a choice to the feeds a start needs. A choice round-trips through a text key for saving.
 * describe and feedsFor read a choice against the current inputs, so a choice whose input is gone
 * stays valid but yields no feeds. Monitors, marked by the helper's kind or by a ".monitor" id,
 * count as system audio and appear in the picker both alone and as a call.
 */
#include "caption_sources.h"

#include <algorithm>

namespace quorvel::captions {

namespace {

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const CaptionInput* find(const std::vector<CaptionInput>& inputs, const std::string& id) {
  const auto it = std::find_if(inputs.begin(), inputs.end(),
                               [&](const CaptionInput& i) { return i.id == id; });
  return it == inputs.end() ? nullptr : &*it;
}

// The monitor a choice names, or the first one for an empty id.
const CaptionInput* monitor(const std::vector<CaptionInput>& inputs, const std::string& id) {
  // An empty id picks the first monitor; a named monitor that is absent gives nothing, even when
  // other monitors exist.
  for (const CaptionInput& i : inputs) {
    if (i.isSystemAudio() && (id.empty() || i.id == id)) return &i;
  }
  return nullptr;
}

Json device(const std::string& id) { return Json{{"kind", "device"}, {"uniqueID", id}}; }

}  // namespace

bool CaptionInput::isSystemAudio() const {
  return note == "System audio" || endsWith(id, ".monitor");
}

std::string CaptionInput::displayLabel() const {
  constexpr std::string_view prefix = "Monitor of ";
  // "Monitor of Desk speakers" shows as "Desk speakers"; a label that is only the prefix stays as
  // it is, and an empty label falls back to the id.
  if (isSystemAudio() && label.compare(0, prefix.size(), prefix) == 0 && label.size() > prefix.size())
    return label.substr(prefix.size());
  return label.empty() ? id : label;
}

std::vector<CaptionInput> parseInputs(const Json& result) {
  std::vector<CaptionInput> out;
  if (!result.is_object()) return out;
  const auto list = result.find("inputs");
  if (list == result.end() || !list->is_array()) return out;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    // Entries without a non-empty string id are dropped; the other fields are optional and keep
    // their defaults when missing or of the wrong type.
    if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    CaptionInput input;
    input.id = id->get<std::string>();
    if (const auto l = entry.find("label"); l != entry.end() && l->is_string()) input.label = *l;
    if (const auto d = entry.find("isDefault"); d != entry.end() && d->is_boolean())
      input.isDefault = *d;
    if (const auto n = entry.find("note"); n != entry.end() && n->is_string()) input.note = *n;
    // A kind of "monitor" overrides any note, so isSystemAudio holds for the input whatever its
    // id.
    if (const auto k = entry.find("kind"); k != entry.end() && k->is_string() && *k == "monitor")
      input.note = "System audio";
    out.push_back(std::move(input));
  }
  return out;
}

std::string CaptionSourceChoice::key() const {
  switch (kind) {
    case Kind::defaultInput: return "default";
    case Kind::input: return "input:" + inputId;
    case Kind::systemAudio: return inputId.empty() ? "system" : "system:" + inputId;
    case Kind::call:
      // A call with a microphone keeps both ids, as in "call:m.monitor|mic1"; fromKey splits at
      // the first colon and then at the first bar.
      if (!micId.empty()) return "call:" + inputId + "|" + micId;
      return inputId.empty() ? "call" : "call:" + inputId;
  }
  // Reached only for a kind outside the enumerators.
  return "default";
}

CaptionSourceChoice CaptionSourceChoice::fromKey(const std::string& key) {
  using K = Kind;
  const auto colon = key.find(':');
  const std::string head = key.substr(0, colon);
  const std::string id = colon == std::string::npos ? "" : key.substr(colon + 1);
  // "input" without an id, and any unknown key, fall back to a default-constructed choice.
  if (head == "input" && !id.empty()) return {K::input, id, ""};
  if (head == "system") return {K::systemAudio, id, ""};
  if (head == "call") {
    const auto bar = id.find('|');
    if (bar == std::string::npos) return {K::call, id, ""};
    return {K::call, id.substr(0, bar), id.substr(bar + 1)};
  }
  return {};
}

std::vector<CaptionSourceOption> sourceOptions(const std::vector<CaptionInput>& inputs) {
  using K = CaptionSourceChoice::Kind;
  std::vector<CaptionSourceOption> out;
  std::string defaultLabel = "Default input";
  for (const CaptionInput& i : inputs) {
    // Each input marked default adds its label in parentheses.
    if (i.isDefault) defaultLabel += " (" + i.displayLabel() + ")";
  }
  // Options come in a fixed order: the default input, the plain inputs, each monitor alone, then
  // each monitor as a call with the default microphone.
  out.push_back({{K::defaultInput, "", ""}, defaultLabel});
  for (const CaptionInput& i : inputs) {
    if (!i.isSystemAudio()) out.push_back({{K::input, i.id, ""}, i.displayLabel()});
  }
  for (const CaptionInput& i : inputs) {
    if (i.isSystemAudio())
      out.push_back({{K::systemAudio, i.id, ""}, "System audio (" + i.displayLabel() + ")"});
  }
  for (const CaptionInput& i : inputs) {
    if (i.isSystemAudio())
      out.push_back({{K::call, i.id, ""}, "Call: you and system audio (" + i.displayLabel() + ")"});
  }
  return out;
}

std::string describe(const CaptionSourceChoice& choice, const std::vector<CaptionInput>& inputs) {
  using K = CaptionSourceChoice::Kind;
  const auto named = [&](const std::string& id, const CaptionInput* input) {
    // An unknown input shows as its raw id, or as "none" when no id was given.
    return input ? input->displayLabel() : (id.empty() ? std::string("none") : id);
  };
  const CaptionInput* m = monitor(inputs, choice.inputId);
  std::string text;
  switch (choice.kind) {
    case K::defaultInput:
      text = "Default input";
      for (const CaptionInput& i : inputs) {
        if (i.isDefault) text += " (" + i.displayLabel() + ")";
      }
      return text;
    case K::input:
      text = named(choice.inputId, find(inputs, choice.inputId));
      break;
    case K::systemAudio:
      text = "System audio (" + named(choice.inputId, m) + ")";
      break;
    case K::call:
      text = choice.micId.empty() ? "Call: you"
                                  : "Call: " + named(choice.micId, find(inputs, choice.micId));
      text += " and system audio (" + named(choice.inputId, m) + ")";
      break;
  }
  // A choice whose inputs are not all present keeps its text but gains "(not connected)".
  return feedsFor(choice, inputs) ? text : text + " (not connected)";
}

std::optional<std::vector<CaptionFeed>> feedsFor(const CaptionSourceChoice& choice,
                                                 const std::vector<CaptionInput>& inputs) {
  using K = CaptionSourceChoice::Kind;
  switch (choice.kind) {
    case K::defaultInput:
      // Outside a call, the single feed has an empty speaker.
      return std::vector<CaptionFeed>{{"", Json{{"kind", "default"}}}};
    case K::input:
      if (!find(inputs, choice.inputId)) return std::nullopt;
      return std::vector<CaptionFeed>{{"", device(choice.inputId)}};
    case K::systemAudio: {
      const CaptionInput* m = monitor(inputs, choice.inputId);
      if (!m) return std::nullopt;
      return std::vector<CaptionFeed>{{"", device(m->id)}};
    }
    case K::call: {
      const CaptionInput* m = monitor(inputs, choice.inputId);
      if (!m) return std::nullopt;
      // A call needs its monitor and, when one was named, its microphone; without a named
      // microphone, the default input speaks as you.
      if (!choice.micId.empty() && !find(inputs, choice.micId)) return std::nullopt;
      const Json you = choice.micId.empty() ? Json{{"kind", "default"}} : device(choice.micId);
      return std::vector<CaptionFeed>{{kYouSpeaker, you}, {kOthersSpeaker, device(m->id)}};
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::captions
