/*
 * Drives one pocketsphinx decoder loaded from the system en-US model with the service's search
 * settings. open() builds it and starts a stream and an utterance. feed() passes samples to the
 * library and closes an utterance when the voice detector goes from speech to silence, then starts
 * the next one. bareSphinxDecode() feeds a whole recording in fixed chunks, calls finish() for the
 * trailing utterance, and joins the texts with spaces.
 */
#include "tests/support/bare_sphinx_decode.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <filesystem>

#include "caption_engine/runtime/sphinx/sphinx_decoder.h"
#include "caption_engine/models/model_store.h"
#include "caption_engine/runtime/sphinx/sphinx_text.h"

namespace quorvel::speech {

// Owns the configuration and the decoder, and frees the decoder before the configuration it was
// built from.
struct BareSphinxStream::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  ~Decoder() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

std::unique_ptr<BareSphinxStream> BareSphinxStream::open() {
  silenceSphinxLog();
  const std::filesystem::path model = models::kSystemEnUsModelDirectory;
  auto d = std::make_unique<Decoder>();
  d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model / "en-us").c_str(), "-lm",
                          (model / "en-us.lm.bin").c_str(), "-dict",
                          (model / "cmudict-en-us.dict").c_str(), nullptr);
  // A model that cannot be loaded makes open() return null rather than throw.
  if (!d->config) return nullptr;
  // The recognizer searches as the speech service's decoders do.
  useSphinxSearchSettings(d->config);
  {
    // Decoder creation runs under the shared sphinx set-up lock, which serializes it with every
    // other holder of that lock.
    CaptionMutexLock setUp(sphinxSetUpLock());
    d->ps = ps_init(d->config);
  }
  if (!d->ps) return nullptr;
  // The stream and the first utterance are started here, so the first feed() can process audio at
  // once.
  ps_start_stream(d->ps);
  ps_start_utt(d->ps);
  return std::unique_ptr<BareSphinxStream>(new BareSphinxStream(std::move(d)));
}

BareSphinxStream::BareSphinxStream(std::unique_ptr<Decoder> decoder)
    : decoder_(std::move(decoder)) {}

BareSphinxStream::~BareSphinxStream() = default;

std::optional<BareSphinxStream::Utterance> BareSphinxStream::endUtterance() {
  ps_decoder_t* ps = decoder_->ps;
  ps_end_utt(ps);
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps, &score);
  Utterance u;
  u.text = hyp ? cleanHypothesis(hyp) : "";
  if (u.text.empty()) return std::nullopt;
  bool first = true;
  // Filler segments are skipped, so the times span only real words; frames are multiplied by 10 to
  // give milliseconds, e.g. frames 37 to 82 give 370 to 820 ms.
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    if (isFillerWord(ps_seg_word(seg))) continue;
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    if (first) u.startMs = int64_t{sf} * 10;
    u.endMs = int64_t{ef} * 10;
    first = false;
  }
  return u;
}

std::optional<BareSphinxStream::Utterance> BareSphinxStream::feed(const int16_t* samples,
                                                                  size_t count) {
  ps_process_raw(decoder_->ps, samples, count, FALSE, FALSE);
  const bool now = ps_get_in_speech(decoder_->ps);
  if (now) inSpeech_ = true;
  // Nothing is returned before any speech or while speech continues; only the step from heard
  // speech to silence ends the utterance.
  if (!inSpeech_ || now) return std::nullopt;
  auto u = endUtterance();
  // The next utterance starts at once, so later samples keep counting from the same stream.
  ps_start_utt(decoder_->ps);
  inSpeech_ = false;
  return u;
}

std::string BareSphinxStream::partial() {
  if (!inSpeech_) return "";
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder_->ps, &score);
  return hyp ? cleanHypothesis(hyp) : "";
}

std::optional<BareSphinxStream::Utterance> BareSphinxStream::finish() {
  inSpeech_ = false;
  return endUtterance();
}

std::optional<std::string> bareSphinxDecode(const std::vector<int16_t>& samples,
                                            size_t chunkSamples) {
  auto stream = BareSphinxStream::open();
  if (!stream) return std::nullopt;
  // A chunk of at least one sample keeps the loop advancing, and min() trims the last chunk to the
  // samples that remain.
  const size_t chunk = std::max<size_t>(1, chunkSamples);
  std::string text;
  auto add = [&](const std::optional<BareSphinxStream::Utterance>& u) {
    if (u) text += (text.empty() ? "" : " ") + u->text;
  };
  for (size_t at = 0; at < samples.size(); at += chunk)
    add(stream->feed(samples.data() + at, std::min(chunk, samples.size() - at)));
  // finish() flushes the audio after the last detected utterance end, which may still be
  // mid-speech.
  add(stream->finish());
  return text;
}

}  // namespace quorvel::speech
