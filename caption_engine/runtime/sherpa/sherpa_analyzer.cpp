/*
 * Streams mono float audio at kSampleRate into one online stream of a shared recognizer, decodes
 * after each chunk and turns the recognizer's tokens into timed, masked results. Each chunk yields
 * a final when the recognizer reports an endpoint, otherwise at most one volatile result that is
 * new and admitted by the throttle; endUtterance and finish close the utterance on request. Every
 * public call takes mutex_, and the feeding calls go through input_, whose start opens the first
 * stream. New hotwords are kept pending and only take effect when a stream is opened: at once if
 * nothing is being heard, else after the next final.
 */
#include "caption_engine/runtime/sherpa/sherpa_analyzer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "caption_engine/base/json_nesting.h"
#include "caption_engine/base/pcm_mono.h"
#include "caption_engine/logic/caption_people_text.h"
#include "caption_engine/logic/caption_text.h"
#include "caption_engine/logic/profanity_mask.h"
#include "caption_engine/runtime/sherpa/sherpa_words.h"

namespace quorvel::speech {

namespace {

// One encoder frame: 10 ms feature frames, subsampled four times.
constexpr double kFrameSeconds = 0.04;
// Silence fed at the end of the input so that the last chunk is decoded.
constexpr double kTailPaddingSeconds = 0.6;

}  // namespace

// Keeps letters, digits, apostrophes and every byte from 0x80 up, so multi-byte UTF-8 survives,
// and collapses any run of other characters into one space. With upper case, "C++ / rust" becomes
// "C RUST" followed by a newline; a term left empty adds no line.
std::string sherpaHotwords(const std::vector<std::string>& terms, bool upperCase) {
  std::string out;
  for (const std::string& term : terms) {
    std::string clean;
    for (char c : term) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '\'' || u >= 0x80) {
        clean.push_back(c);
      } else if (!clean.empty() && clean.back() != ' ') {
        clean.push_back(' ');
      }
    }
    clean = CaptionText::trimmed(clean);
    if (clean.empty()) continue;
    if (upperCase) {
      for (char& c : clean) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      clean = CaptionText::lowercased(clean);
    }
    out += clean;
    out.push_back('\n');
  }
  return out;
}

// Empty when every token is a bracketed special token, the escaped three-byte token or a single
// space, so a stream holding only such tokens counts as silent.
bool SherpaAnalyzer::Snapshot::empty() const {
  return std::none_of(tokens.begin(), tokens.end(), [](const std::string& t) {
    return !(t.size() >= 2 && t.front() == '<' && t.back() == '>') && t != "\xE2\x96\x81" &&
           t != " ";
  });
}

// The throttle's spacing is converted from seconds to samples, because feed admits volatile
// results by samplesFed_.
SherpaAnalyzer::SherpaAnalyzer(std::shared_ptr<const SherpaRecognizer> recognizer,
                               std::string locale, TranscriberOptions options)
    : recognizer_(std::move(recognizer)),
      lib_(recognizer_->library()),
      model_(recognizer_->model()),
      locale_(std::move(locale)),
      options_(options),
      throttle_(options.fastResults, std::llround(kVolatileSpacingSeconds * kSampleRate)) {}

// Builds a recognizer owned by this analyzer alone.
SherpaAnalyzer::SherpaAnalyzer(const SherpaLibrary& library, SherpaModel model, std::string locale,
                               TranscriberOptions options, SherpaEndpointRules rules)
    : SherpaAnalyzer(std::make_shared<const SherpaRecognizer>(library, std::move(model), rules,
                                                              locale),
                     locale, options) {}

SherpaAnalyzer::~SherpaAnalyzer() {
  if (stream_) lib_.destroyOnlineStream(stream_);
}

void SherpaAnalyzer::setContext(const std::vector<std::string>& terms) {
  CaptionMutexLock lock(mutex_);
  terms_ = terms;
  // A model without hotwords gives a note only when there are terms; any earlier pending hotwords
  // are left as they were.
  if (!model_.takesHotwords()) {
    note_ = terms.empty() ? std::nullopt
                          : std::optional<std::string>(
                                "the " + model_.describe() +
                                " takes no hotwords; the terms are ignored by the recognizer");
    return;
  }
  note_.reset();
  pendingHotwords_ = sherpaHotwords(terms, model_.upperCase);
  // Nothing is being heard: the new hotwords can take over at once.
  if (input_.open() && lastVolatileText_.empty() && snapshot().empty()) {
    lib_.destroyOnlineStream(stream_);
    stream_ = nullptr;
    openStream();
  }
}

std::optional<std::string> SherpaAnalyzer::contextNote() {
  CaptionMutexLock lock(mutex_);
  return note_;
}

std::optional<AudioFormat> SherpaAnalyzer::bestAvailableAudioFormat() {
  AudioFormat f;
  f.sampleType = SampleType::float32;
  f.sampleRate = kSampleRate;
  f.channels = 1;
  f.interleaved = true;
  return f;
}

// Consumes the pending hotwords. streamStartSample_ records the input position, so times that are
// relative to the stream can be shifted onto the input's timeline.
void SherpaAnalyzer::openStream() {
  std::string hotwords = pendingHotwords_.value_or("");
  pendingHotwords_.reset();
  stream_ = recognizer_->openStream(hotwords);
  if (!stream_) throw SpeechServiceError("the neural recognizer could not open a stream");
  streamStartSample_ = samplesFed_;
}

void SherpaAnalyzer::start() {
  CaptionMutexLock lock(mutex_);
  input_.start([&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS { openStream(); });
}

double SherpaAnalyzer::fedSeconds() const { return static_cast<double>(samplesFed_) / kSampleRate; }

SherpaAnalyzer::Snapshot SherpaAnalyzer::snapshot() {
  Snapshot s;
  // A null result yields an empty snapshot with a segment start of 0.
  const sherpa_api::OnlineRecognizerResult* r = recognizer_->result(stream_);
  if (!r) return s;
  for (int32_t i = 0; i < r->count; ++i) {
    // Missing token or timestamp arrays give empty tokens and zero times, so both lists keep the
    // result's count.
    s.tokens.emplace_back(r->tokensArr && r->tokensArr[i] ? r->tokensArr[i] : "");
    s.times.push_back(r->timestamps ? r->timestamps[i] : 0.0f);
  }
  // The segment's start in the stream's audio ("start_time"), in seconds.
  double segmentStart = 0;
  // The nesting is checked before parsing, and the non-throwing parse leaves segmentStart at 0 for
  // bad or missing JSON.
  if (r->json && jsonNestingWithin(r->json)) {
    auto j = nlohmann::json::parse(r->json, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("start_time");
      if (it != j.end() && it->is_number()) segmentStart = it->get<double>();
    }
  }
  lib_.destroyOnlineRecognizerResult(r);
  // For a stream opened after 2 s of input with a start_time of 1.5, the segment starts at 3.5 s.
  s.segmentStart = static_cast<double>(streamStartSample_) / kSampleRate + segmentStart;
  return s;
}

std::optional<SpeechResult> SherpaAnalyzer::makeResult(const Snapshot& s, bool isFinal) const {
  std::vector<SpeechWord> words =
      mergeSherpaTokens(s.tokens, s.times, s.segmentStart, kFrameSeconds);
  if (words.empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (SpeechWord& w : words) {
    if (model_.upperCase) w.text = CaptionText::lowercased(w.text);
    texts.push_back(w.text);
  }
  CaptionPeopleText::apply(texts, isFinal, terms_);
  SpeechResult r;
  r.isFinal = isFinal;
  for (size_t i = 0; i < words.size(); ++i) {
    // The masked text, when masking is on, goes into the word and the joined text alike, so the
    // two always match.
    words[i].text = options_.etiquetteReplacements ? maskProfanities(texts[i]) : texts[i];
    if (!r.text.empty()) r.text.push_back(' ');
    r.text += words[i].text;
  }
  const double fed = fedSeconds();
  // A volatile result runs to the end of the audio fed so far. A final ends with its last word,
  // clamped to [start, fed]: with fed 5.0, a first word at 4.2 and a last word ending at 5.3, the
  // range is 4.2 with a duration of 0.8.
  const double start = std::clamp(words.front().startSeconds, 0.0, fed);
  double end = fed;
  if (isFinal) {
    end = std::clamp(words.back().startSeconds + words.back().durationSeconds, start, fed);
  }
  r.rangeStartSeconds = start;
  r.rangeDurationSeconds = end - start;
  r.words = std::move(words);
  return r;
}

std::vector<SpeechResult> SherpaAnalyzer::closeUtterance(bool atEnd) {
  std::vector<SpeechResult> out;
  Snapshot s = snapshot();
  // No words gives no final, but the volatile text and the throttle are still reset.
  if (auto r = makeResult(s, true)) out.push_back(std::move(*r));
  lastVolatileText_.clear();
  throttle_.noteFinal();
  // At the end, the stream is neither reset nor reopened.
  if (atEnd) return out;
  if (pendingHotwords_) {
    // The next utterance is heard with the new hotwords: a new stream from the next sample on.
    // What the old one had not decoded yet is the silence that ended the utterance.
    lib_.destroyOnlineStream(stream_);
    stream_ = nullptr;
    openStream();
  } else {
    // Without new hotwords, the same stream is reset, so streamStartSample_ still marks where it
    // was opened.
    recognizer_->reset(stream_);
  }
  return out;
}

std::vector<SpeechResult> SherpaAnalyzer::feed(const float* samples, size_t count) {
  std::vector<SpeechResult> out;
  if (count == 0) return out;
  lib_.acceptWaveform(stream_, kSampleRate, samples, static_cast<int32_t>(count));
  samplesFed_ += static_cast<int64_t>(count);
  recognizer_->decode(stream_);
  // An endpoint gives only the final, and no volatile result for that chunk.
  if (recognizer_->isEndpoint(stream_)) return closeUtterance(false);
  if (!options_.volatileResults) return out;
  Snapshot s = snapshot();
  if (auto r = makeResult(s, false)) {
    // Repeating the last volatile text, or arriving too soon for the throttle, gives nothing.
    if (r->text != lastVolatileText_ && throttle_.admit(samplesFed_)) {
      lastVolatileText_ = r->text;
      out.push_back(std::move(*r));
    }
  }
  return out;
}

std::vector<SpeechResult> SherpaAnalyzer::analyze(const PcmBuffer& buffer) {
  CaptionMutexLock lock(mutex_);
  return input_.guarded([&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS {
    const AudioFormat& format = buffer.format();
    // The sample rate, rounded to an integer, must equal kSampleRate exactly; no resampling is
    // done.
    if (std::lround(format.sampleRate) != kSampleRate || format.channels == 0) {
      throw SpeechServiceError("the analyzer takes " + std::to_string(kSampleRate) +
                               " Hz audio, not " + format.description());
    }
    // Mono float audio is fed straight from the buffer. Any other layout is mixed into scratch_,
    // which is reused from call to call.
    if (format.sampleType == SampleType::float32 && format.channels == 1) {
      return feed(buffer.channelData<float>(0), buffer.frameLength());
    }
    mixDownToMono(buffer, scratch_);
    return feed(scratch_.data(), scratch_.size());
  });
}

std::vector<SpeechResult> SherpaAnalyzer::endUtterance() {
  CaptionMutexLock lock(mutex_);
  return input_.guarded(
      [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS { return closeUtterance(false); });
}

std::vector<SpeechResult> SherpaAnalyzer::finish() {
  CaptionMutexLock lock(mutex_);
  return input_.guarded([&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS {
    // Silence after the end lets the recognizer decode the last chunk; it is not counted as
    // audio, so no time reaches past the input.
    std::vector<float> tail(static_cast<size_t>(kTailPaddingSeconds * kSampleRate), 0.0f);
    lib_.acceptWaveform(stream_, kSampleRate, tail.data(), static_cast<int32_t>(tail.size()));
    lib_.onlineStreamInputFinished(stream_);
    recognizer_->decode(stream_);
    // atEnd is true, so no new stream is opened after the last final.
    std::vector<SpeechResult> out = closeUtterance(true);
    input_.finish();
    return out;
  });
}

}  // namespace quorvel::speech
