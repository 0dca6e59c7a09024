// Caption latency and churn per engine, on paced files of utterances with known boundaries:
// pocketsphinx on the recordings trimmed to their speech and joined with 2 s of silence (next to
// bare pocketsphinx fed the same file at the same pace at the same time), and the neural engine
// on the tiny fabricated models with tone bursts they recognise, where its runtime is installed.
//   first volatile = its arrival - when the utterance's first sample was due
//   final          = the arrival of the last final overlapping the utterance - when its last
//                    sample was due
//   churn          = of the words ever shown in the utterance's volatiles (a word at a place), the
//                    share that the final does not keep (see measureLatency)
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "bench/helper-bench/bare_sphinx.h"
#include "bench/helper-bench/figures.h"
#include "bench/helper-bench/helper_sessions.h"
#include "tests/support/speech_evaluation.h"
#include "tests/support/wav_file.h"

namespace quorvel::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Spans = std::vector<std::pair<double, double>>;

constexpr double kGapSeconds = 2.0;

struct Latency {
  std::vector<double> onsetMs, endMs;
  size_t utterances = 0;
  size_t shownWords = 0, changedWords = 0;
};

// Which words of `shown` a longest common subsequence with `final` keeps, word by word.
std::vector<bool> keptBy(const std::vector<std::string>& shown,
                         const std::vector<std::string>& final) {
  const size_t n = shown.size(), m = final.size();
  std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] =
          shown[i] == final[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<bool> kept(n, false);
  for (size_t i = 0, j = 0; i < n && j < m;) {
    if (shown[i] == final[j]) {
      kept[i++] = true;
      ++j;
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return kept;
}

Latency measureLatency(const Session& s, const Spans& speech) {
  Latency l;
  l.utterances = speech.size();
  for (const auto& [from, to] : speech) {
    const Segment* firstVolatile = nullptr;
    const Segment* lastFinal = nullptr;
    for (const auto& g : s.segments) {
      const bool overlaps = double(g.tEndMs) > from && double(g.tStartMs) < to;
      if (!overlaps) continue;
      if (!g.isFinal && !firstVolatile) firstVolatile = &g;
      if (g.isFinal) lastFinal = &g;
    }
    if (firstVolatile) l.onsetMs.push_back(firstVolatile->arrivalWallMs - (s.startedAtMs + from));
    if (lastFinal) l.endMs.push_back(lastFinal->arrivalWallMs - (s.startedAtMs + to));
  }
  // A word shown at a place in a volatile counts once however many volatiles show it there; it
  // survived when the last volatile showing it lines up with the final there (a longest common
  // subsequence of the two), so a word that only moved because another was inserted before it
  // still counts as kept.
  for (const Utterance& u : utterances(s.segments)) {
    const auto finalWords = speech::evaluationWords(u.final->text);
    std::map<std::pair<size_t, std::string>, bool> shown;  // -> kept when last shown
    for (const Segment* v : u.volatiles) {
      const auto words = speech::evaluationWords(v->text);
      const auto kept = keptBy(words, finalWords);
      for (size_t i = 0; i < words.size(); ++i) shown[{i, words[i]}] = kept[i];
    }
    for (const auto& [word, kept] : shown) {
      ++l.shownWords;
      if (!kept) ++l.changedWords;
    }
  }
  return l;
}

std::string churn(const Latency& l) {
  if (!l.shownWords) return "n/a";
  return fmt("%.1f%% (%zu/%zu)", 100.0 * double(l.changedWords) / double(l.shownWords),
             l.changedWords, l.shownWords);
}

void printRow(const std::string& engine, const Latency& l) {
  std::printf("  %-34s %-20s %-20s %-20s %zu/%zu/%zu\n", engine.c_str(),
              percentiles(l.onsetMs, {50, 90}, "ms").c_str(),
              percentiles(l.endMs, {50, 90}, "ms").c_str(), churn(l).c_str(), l.onsetMs.size(),
              l.endMs.size(), l.utterances);
}

void printHeader() {
  std::printf("  %-34s %-20s %-20s %-20s %s\n", "engine", "first volatile p50/90", "final p50/90",
              "churn", "with volatile/final/all");
}

// Tone bursts the fabricated models recognise ("hello" at 440 Hz, "world" at 4 kHz): each
// utterance 0.3 s of 440 Hz, 0.2 s of silence and 0.3 s of 4 kHz, after kGapSeconds of silence.
struct ToneFile {
  fs::path path;
  double seconds = 0;
  Spans speech;
};

ToneFile toneUtterances(const fs::path& dir, int count) {
  support::WavAudio audio;
  audio.sampleRate = kSampleRate;
  const auto tone = [&](int hz, double seconds) {
    const auto n = static_cast<size_t>(std::lround(seconds * kSampleRate));
    for (size_t i = 0; i < n; ++i)
      audio.samples.push_back(static_cast<int16_t>(
          std::lround(16384 * std::sin(2 * M_PI * hz * double(i) / kSampleRate))));
  };
  const auto nowMs = [&] { return double(audio.samples.size()) * 1000.0 / kSampleRate; };
  ToneFile f;
  for (int i = 0; i < count; ++i) {
    audio.appendSilence(static_cast<int64_t>(kGapSeconds * 1000));
    const double from = nowMs();
    tone(440, 0.3);
    audio.appendSilence(200);
    tone(4000, 0.3);
    f.speech.emplace_back(from, nowMs());
  }
  audio.appendSilence(static_cast<int64_t>(kGapSeconds * 1000));
  f.path = dir / "tone-utterances.wav";
  if (!support::writeWav(f.path, audio)) throw Failure("cannot write " + f.path.string());
  f.seconds = nowMs() / 1000.0;
  return f;
}

// The fabricated models, made once per run; nothing when Debian's python3-onnx is missing.
std::optional<fs::path> fabricatedModels(const fs::path& dir) {
  const fs::path models = dir / "sherpa-models";
  if (fs::exists(models / "ctc")) return models;
  const std::string cmd = "/usr/bin/python3 " QUORVEL_SOURCE_DIR
                          "/tests/speech/make_sherpa_models.py " +
                          models.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return models;
}

// A paced session of the neural engine on a fabricated model, installed for `locale` from a
// catalog line in a private data directory; nothing (and why) when it cannot run here.
std::optional<Session> neuralSession(const BenchContext& c, const fs::path& model,
                                     const std::string& locale, const ToneFile& tones,
                                     std::string& why) {
  const fs::path data = c.corpus.dir / ("neural-" + locale);
  const fs::path catalog = data / "quorvel" / "models" / "catalog";
  fs::create_directories(catalog);
  std::ofstream(catalog / (locale + ".json"))
      << json{{"locale", locale}, {"engine", "sherpa"}, {"source", model.string()}}.dump();
  HelperChild helper({c.options.helperPath}, {"XDG_DATA_HOME=" + data.string()});
  awaitHello(helper);
  helper.sendLine(
      {{"id", "install"}, {"op", "captionsInstallLocale"}, {"args", {{"locale", locale}}}});
  const auto installed = helper.waitFor(replyTo("install"), 60s);
  if (!installed || installed->json.value("t", "") != "ack") {
    why = installed ? installed->json.value("message", installed->json.dump()) : "no reply";
    return std::nullopt;
  }
  try {
    const auto wait = std::chrono::milliseconds(static_cast<int64_t>(tones.seconds * 1000) + 60000);
    Session s = runSession(helper, "neural", {tones.path, true, wait, locale}, {});
    helper.finish(20s);
    return s;
  } catch (const Failure& e) {
    why = e.what();
    return std::nullopt;
  }
}

void neuralRows(const BenchContext& c) {
  const auto models = fabricatedModels(c.corpus.dir);
  if (!models) {
    std::printf("  neural engine: skipped: the fabricated models cannot be made (python3-onnx)\n");
    return;
  }
  const ToneFile tones = toneUtterances(c.corpus.dir, 8);
  for (const auto& [kind, locale] : {std::pair{"transducer", "en-GB"}, {"ctc", "fr-FR"}}) {
    std::string why;
    const auto s = neuralSession(c, *models / kind, locale, tones, why);
    const std::string engine = std::string("neural, fabricated ") + kind;
    if (!s) {
      std::printf("  %-34s skipped: %s\n", engine.c_str(), why.c_str());
      continue;
    }
    const Latency l = measureLatency(*s, tones.speech);
    printRow(engine + " (tones)", l);
    c.summary.add("latency, " + engine + ": first volatile / final p50",
                  fmt("%.0f / %.0f ms", percentile(l.onsetMs, 50), percentile(l.endMs, 50)), "",
                  "");
  }
}

std::string wordErrors(const std::string& reference, const std::string& text) {
  const auto e = speech::wordErrors(reference, text);
  return fmt("%.1f%% (%zu/%zu)", 100.0 * e.rate(), e.errors, e.referenceWords);
}

}  // namespace

void latencyFigures(const BenchContext& c) {
  const SpokenFile spoken = utterancesWithGaps(c.corpus, kGapSeconds);
  std::printf(
      "\nLatency and churn: paced files of utterances with known boundaries, %.0f s of silence "
      "between them\n  pocketsphinx: the %zu recordings trimmed to their speech, %.1f s; bare "
      "pocketsphinx is fed the\n  same file at the same pace at the same time, in 0.1 s chunks, "
      "and shows a volatile at most\n  every 250 ms as the helper does\n",
      kGapSeconds, spoken.speech.size(), spoken.seconds);
  std::fflush(stdout);
  const auto wait = std::chrono::milliseconds(static_cast<int64_t>(spoken.seconds * 1000) + 60000);
  // Both run at once, so that a shared machine's load falls on both alike.
  auto bareRun =
      std::async(std::launch::async, [&] { return runBareSegmentsProcess(spoken.path, true); });
  const HelperRun helper = runHelper(c.options.helperPath, {{spoken.path, true, wait}}, {});
  const BareSegments bare = bareRun.get();
  const Latency h = measureLatency(helper.sessions[0], spoken.speech);
  const Latency b = measureLatency(bare.session, spoken.speech);
  printHeader();
  printRow("pocketsphinx, helper", h);
  printRow("bare pocketsphinx", b);
  neuralRows(c);
  line("word errors of the paced finals, helper / bare",
       wordErrors(c.corpus.joinedReference, helper.sessions[0].finalsText()) + " / " +
           wordErrors(c.corpus.joinedReference, bare.session.finalsText()));
  std::printf("  percentiles are nearest-rank: with under 10 values p90 is the largest.\n");

  c.summary.add("latency, pocketsphinx: first volatile after onset p50 / p90",
                percentiles(h.onsetMs, {50, 90}, "ms"), percentiles(b.onsetMs, {50, 90}, "ms"), "");
  c.summary.add("latency, pocketsphinx: final after speech end p50 / p90",
                percentiles(h.endMs, {50, 90}, "ms"), percentiles(b.endMs, {50, 90}, "ms"), "");
  c.summary.add("churn, pocketsphinx", churn(h), churn(b), "");
}

}  // namespace quorvel::bench
