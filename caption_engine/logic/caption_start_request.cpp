/*
 * Turns a captionsStart argument object into a CaptionsStartRequest. The required fields are
 * checked in a fixed order: sessionId, locale, the source object, its kind, then the kind's own
 * field. The first one missing returns its fixed message as the DecodeError. After that the
 * optional booleans and terms are read, and each takes its default when it is absent or of another
 * type, so they never fail the request.
 */
#include "caption_engine/logic/caption_start_request.h"

#include <optional>

#include "caption_engine/logic/caption_terms.h"
#include "caption_engine/logic/caption_text.h"

namespace quorvel {
namespace {

constexpr const char* kNeedsSessionId = "captionsStart needs a non-empty sessionId";
constexpr const char* kNeedsLocale = "captionsStart needs a BCP-47 locale (e.g. \"en-US\")";
constexpr const char* kNeedsSource =
    "captionsStart needs a source {kind:'device'|'default'|'file'}";
constexpr const char* kNeedsUniqueId = "captionsStart source{kind:'device'} needs a uniqueID";
constexpr const char* kNeedsPath = "captionsStart source{kind:'file'} needs a path";
constexpr const char* kBadKindPrefix =
    "captionsStart source.kind must be device|default|file (got ";

// Used when the arguments are not an object, so every member lookup finds nothing and decode
// reports the missing sessionId.
const CaptionValue kEmptyObject{CaptionValue::Object{}};

// The member as trimmed text, or nothing when it is missing, not text, or blank.
std::optional<std::string> nonEmptyTrimmed(const CaptionValue& object, const std::string& key) {
  const CaptionValue* value = object.member(key);
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  // Text that is only white space counts as missing. The kept value is trimmed, so " en-US "
  // becomes "en-US".
  std::string t = CaptionText::trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The member when it is a boolean, else the default.
bool boolOr(const CaptionValue& object, const std::string& key, bool fallback) {
  const CaptionValue* value = object.member(key);
  const bool* b = value ? value->asBool() : nullptr;
  return b ? *b : fallback;
}

// The member when it is an array made only of text, else an empty list.
std::vector<std::string> stringsOrEmpty(const CaptionValue& object, const std::string& key) {
  const CaptionValue* value = object.member(key);
  const CaptionValue::Array* array = value ? value->asArray() : nullptr;
  std::vector<std::string> out;
  if (!array) return out;
  out.reserve(array->size());
  for (const CaptionValue& item : *array) {
    const std::string* s = item.asString();
    // One item that is not text discards the whole list: ["a", 3] gives no terms, not ["a"].
    if (!s) return {};
    out.push_back(*s);
  }
  return out;
}

}  // namespace

CaptionsStartRequest::DecodeResult CaptionsStartRequest::decode(const CaptionValue& argsIn) {
  const CaptionValue& args = argsIn.asObject() ? argsIn : kEmptyObject;

  std::optional<std::string> sessionId = nonEmptyTrimmed(args, "sessionId");
  if (!sessionId) return DecodeError{kNeedsSessionId};
  std::optional<std::string> locale = nonEmptyTrimmed(args, "locale");
  if (!locale) return DecodeError{kNeedsLocale};

  const CaptionValue* sourceValue = args.member("source");
  if (!sourceValue || !sourceValue->asObject()) return DecodeError{kNeedsSource};
  const CaptionValue* kindValue = sourceValue->member("kind");
  const std::string* kind = kindValue ? kindValue->asString() : nullptr;
  // A kind that is missing or not text gets the same prefix, ending "(got nothing)".
  if (!kind) return DecodeError{std::string(kBadKindPrefix) + "nothing)"};

  std::optional<CaptionAudioSource> source;
  if (*kind == "device") {
    std::optional<std::string> uniqueID = nonEmptyTrimmed(*sourceValue, "uniqueID");
    if (!uniqueID) return DecodeError{kNeedsUniqueId};
    source = CaptionAudioSource::device(std::move(*uniqueID));
  } else if (*kind == "default") {
    source = CaptionAudioSource::systemDefault();
  } else if (*kind == "file") {
    std::optional<std::string> path = nonEmptyTrimmed(*sourceValue, "path");
    if (!path) return DecodeError{kNeedsPath};
    // "paced" is false unless it is present as a boolean.
    source = CaptionAudioSource::file(std::move(*path), boolOr(*sourceValue, "paced", false));
  } else {
    // An unknown kind is quoted back: "speaker" gives "... (got speaker)".
    return DecodeError{std::string(kBadKindPrefix) + *kind + ")"};
  }

  CaptionsStartRequest request;
  request.sessionId = std::move(*sessionId);
  request.locale = std::move(*locale);
  // Each branch above either sets source or returns, so source always holds a value here.
  request.source = std::move(*source);
  // Unlike the other flags, fast defaults to true.
  request.fast = boolOr(args, "fast", true);
  // Normalising drops blank, overlong and repeated terms instead of failing the request.
  request.terms = CaptionTerms::normalise(stringsOrEmpty(args, "terms"));
  request.installIfMissing = boolOr(args, "installIfMissing", false);
  request.profanityFilter = boolOr(args, "profanityFilter", false);
  request.words = boolOr(args, "words", false);
  return request;
}

}  // namespace quorvel
