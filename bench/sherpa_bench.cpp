// Cost of the neural recognizer (sherpa-onnx): opening its library, creating a recognizer, and the
// engine's own work per second of audio on tiny fabricated models (made here with
// tests/speech/make_sherpa_models.py), and proving a model in a child process before it is
// trusted, the first time and once its verdict is kept; and, for a real streaming model when one is
// installed (the model store's neural en-US model, or $QUORVEL_SHERPA_BENCH_MODEL), word error rate
// on the librivox recordings (compare BM_DecodeLibrivox/0 of speech_bench), CPU per second of
// audio, the first volatile's and the finals' latency in audio time, and peak memory. Without a
// real model that benchmark reports that it was skipped.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>

#include "caption_engine/runtime/sherpa/sherpa_analyzer.h"
#include "caption_engine/runtime/sherpa/sherpa_library.h"
#include "caption_engine/runtime/sherpa/sherpa_model.h"
#include "caption_engine/runtime/sherpa/sherpa_model_proof.h"
#include "caption_engine/runtime/sherpa/sherpa_recognizer_pool.h"
#include "caption_engine/models/model_store.h"
#include "tests/support/speech_evaluation.h"
#include "tests/support/wav_file.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::speech;

const fs::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Models made by one of the test scripts into a temporary directory of this process, removed at
// its exit; empty when the script failed (python3-onnx missing).
fs::path makeModels(const std::string& script, const std::string& name) {
  const fs::path d = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  const std::string cmd = "/usr/bin/python3 " QUORVEL_SOURCE_DIR "/tests/speech/" + script + " " +
                          d.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return fs::path();
  static std::vector<fs::path> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const fs::path& p : made) fs::remove_all(p, ec);
    });
  }
  made.push_back(d);
  return d;
}

// The tiny fabricated models, made once per run.
const fs::path& fabricated() {
  static const fs::path dir = makeModels("make_sherpa_models.py", "quorvel-sherpa-bench");
  return dir;
}

// The fabricated models of the kinds the catalog recommends (zipformer2 transducer, NeMo
// streaming CTC), made once per run.
const fs::path& fabricatedCatalogModels() {
  static const fs::path dir = makeModels("make_catalog_models.py", "quorvel-catalog-bench");
  return dir;
}

// Arg 0: the tiny CTC model, 1: the tiny transducer, 2: the catalog-shaped zipformer2
// transducer, 3: the catalog-shaped NeMo streaming CTC.
fs::path fabricatedModel(int64_t which) {
  switch (which) {
    case 0:
      return fabricated().empty() ? fs::path() : fabricated() / "ctc";
    case 1:
      return fabricated().empty() ? fs::path() : fabricated() / "transducer";
    case 2:
      return fabricatedCatalogModels().empty() ? fs::path()
                                               : fabricatedCatalogModels() / "zipformer2";
    default:
      return fabricatedCatalogModels().empty() ? fs::path()
                                               : fabricatedCatalogModels() / "nemo-ctc";
  }
}

const SherpaLibrary* library(benchmark::State& state) {
  std::string why;
  const SherpaLibrary* lib = SherpaLibrary::get(&why);
  if (!lib) state.SkipWithError(("skipped: " + why).c_str());
  return lib;
}

std::optional<SherpaModel> loadModel(const fs::path& dir) {
  auto m = inspectSherpaModel(dir);
  if (auto* ok = std::get_if<SherpaModel>(&m)) return *ok;
  return std::nullopt;
}

TranscriberOptions withVolatiles() {
  TranscriberOptions o;
  o.volatileResults = true;
  o.fastResults = true;
  o.audioTimeRange = true;
  return o;
}

PcmBuffer floatBuffer(const float* samples, size_t n) {
  AudioFormat f;
  f.sampleType = SampleType::float32;
  f.sampleRate = 16000;
  f.channels = 1;
  f.interleaved = true;
  PcmBuffer b(f, static_cast<uint32_t>(n));
  b.setFrameLength(static_cast<uint32_t>(n));
  std::memcpy(b.channelData<float>(0), samples, n * sizeof(float));
  return b;
}

// Opening the library (first call in the process): wall time and resident memory it adds.
void BM_SherpaOpenLibrary(benchmark::State& state) {
  const double before = residentMiB();
  const auto t0 = std::chrono::steady_clock::now();
  const SherpaLibrary* lib = nullptr;
  for (auto _ : state) lib = library(state);
  if (!lib) return;
  state.counters["openMs"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["residentAddedMiB"] = residentMiB() - before;
}
BENCHMARK(BM_SherpaOpenLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

// Proving a fabricated model (0: CTC, 1: transducer) before it is trusted: the first time, in a
// child process (Arg 0/1), and once its verdict is kept (Arg 2/3), which is what every later start
// pays. Wall time, since the first is mostly another process's.
void BM_SherpaProof(benchmark::State& state) {
  if (!library(state)) return;
  const bool kept = state.range(0) >= 2;
  auto model = loadModel(fabricated() / (state.range(0) % 2 ? "transducer" : "ctc"));
  if (!model) return state.SkipWithError("no fabricated model (python3-onnx missing)");
  const fs::path caches =
      fs::temp_directory_path() / ("quorvel-proof-bench-" + std::to_string(getpid()));
  SherpaProofOptions options;
  int run = 0;
  if (kept) {
    options.cacheDirectory = caches / "kept";
    if (!proveSherpaModel(*model, options).proven) return state.SkipWithError("not proven");
  }
  for (auto _ : state) {
    if (!kept) options.cacheDirectory = caches / std::to_string(run++);
    const SherpaProofVerdict v = proveSherpaModel(*model, options);
    if (!v.proven || v.fromCache != kept) state.SkipWithError(v.problem.c_str());
  }
  std::error_code ec;
  fs::remove_all(caches, ec);
}
BENCHMARK(BM_SherpaProof)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SherpaProof)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Creating a recognizer on a fabricated model (0: CTC, 1: transducer): its load time.
void BM_SherpaLoadFabricated(benchmark::State& state) {
  const SherpaLibrary* lib = library(state);
  if (!lib) return;
  if (fabricated().empty()) return state.SkipWithError("skipped: python3-onnx is missing");
  auto model = loadModel(fabricated() / (state.range(0) == 0 ? "ctc" : "transducer"));
  if (!model) return state.SkipWithError("fabricated model refused");
  for (auto _ : state) {
    SherpaAnalyzer a(*lib, *model, "en-US", withVolatiles());
    benchmark::DoNotOptimize(&a);
  }
}
BENCHMARK(BM_SherpaLoadFabricated)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);

// Tone bursts the fabricated models answer, `seconds` long; `phase` shifts the pattern so that two
// sides of a call hear different audio.
std::vector<float> toneBursts(int seconds, double phase) {
  std::vector<float> audio;
  for (int i = 0; i < seconds * 16000; ++i) {
    const double t = std::fmod(i / 16000.0 + phase, 1.0);
    const double hz = t < 0.3 ? 440 : (t > 0.5 && t < 0.8 ? 4000 : 0);
    audio.push_back(hz ? static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 16000)) : 0.0f);
  }
  return audio;
}

// The engine's own work: 60 s of tone bursts through a fabricated model in 100 ms chunks (see
// fabricatedModel for the Arg), its CPU per second of audio and the memory a loaded analyzer adds.
// A fabricated model's network is a few operators: what is measured is the engine around it, not
// a real model's cost (that is BM_SherpaRealModelLibrivox's).
void BM_SherpaFabricatedOverhead(benchmark::State& state) {
  const SherpaLibrary* lib = library(state);
  if (!lib) return;
  const fs::path dir = fabricatedModel(state.range(0));
  if (dir.empty()) return state.SkipWithError("skipped: python3-onnx is missing");
  auto model = loadModel(dir);
  if (!model) return state.SkipWithError("fabricated model refused");
  const std::vector<float> audio = toneBursts(60, 0);
  double cpu = 0, addedMiB = 0;
  for (auto _ : state) {
    const double resident = residentMiB();
    SherpaAnalyzer a(*lib, *model, "en-US", withVolatiles());
    a.start();
    addedMiB = std::max(addedMiB, residentMiB() - resident);
    const double before = cpuSeconds();
    for (size_t at = 0; at < audio.size(); at += 1600)
      benchmark::DoNotOptimize(a.analyze(floatBuffer(audio.data() + at, 1600)));
    benchmark::DoNotOptimize(a.finish());
    cpu += cpuSeconds() - before;
  }
  state.counters["cpuMsPerAudioSecond"] =
      1000.0 * cpu / (60.0 * static_cast<double>(state.iterations()));
  state.counters["analyzerMiB"] = addedMiB;
}
BENCHMARK(BM_SherpaFabricatedOverhead)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The fabricated transducer made as heavy as a real model (bench/weigh_sherpa_model.py): a weight
// of `mib` MiB that it reads and that changes nothing it recognizes.
fs::path weighted(int mib) {
  const fs::path dir = fabricated() / ("transducer-" + std::to_string(mib) + "mib");
  if (fs::exists(dir)) return dir;
  const std::string cmd = "/usr/bin/python3 " QUORVEL_SOURCE_DIR "/bench/weigh_sherpa_model.py " +
                          (fabricated() / "transducer").string() + " " + dir.string() + " " +
                          std::to_string(mib) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return fs::path();
  return dir;
}

// A call on the fabricated transducer: Arg 0 is the number of sessions (1 or 2), Arg 1 whether
// they share one recognizer from the pool (1) or each loads its own (0, as every session did
// before they shared), Arg 2 the MiB of weight the model carries (0: the tiny model as it is; 64:
// about a small real streaming model's size). Each session is fed 60 s of audio in 100 ms chunks, as fast as it decodes,
// on a thread of its own. Run each case in a process of its own for its peak (bench/sherpa_call.sh
// does, and takes medians): peakMiB is the process's peak resident memory, residentAddedMiB what
// the sessions added to the resident memory after the library was opened, recognizers the
// recognizers loaded, cpuMsPerAudioSecond the process's CPU per second of the call's audio (both
// sides together), wallMsPerAudioSecond the wall time per second of it (where serialised decoding
// of a shared recognizer shows).
void BM_SherpaCall(benchmark::State& state) {
  const SherpaLibrary* lib = library(state);
  if (!lib) return;
  if (fabricated().empty()) return state.SkipWithError("skipped: python3-onnx is missing");
  const int mib = static_cast<int>(state.range(2));
  auto model = loadModel(mib ? weighted(mib) : fabricated() / "transducer");
  if (!model) return state.SkipWithError("fabricated model refused");
  const int sessions = static_cast<int>(state.range(0));
  const bool shared = state.range(1) != 0;
  constexpr int kSeconds = 60;
  std::vector<std::vector<float>> audio;
  for (int i = 0; i < sessions; ++i) audio.push_back(toneBursts(kSeconds, 0.37 * i));
  const double residentBefore = residentMiB();
  double cpu = 0, wall = 0;
  size_t recognizers = 0;
  std::atomic<size_t> words{0};
  for (auto _ : state) {
    auto pool = SherpaRecognizerPool::make(std::chrono::seconds(0));
    std::vector<std::unique_ptr<SherpaAnalyzer>> analyzers;
    for (int i = 0; i < sessions; ++i) {
      analyzers.push_back(
          shared ? std::make_unique<SherpaAnalyzer>(pool->take(*lib, *model, {}, "en-US"), "en-US",
                                                    withVolatiles())
                 : std::make_unique<SherpaAnalyzer>(*lib, *model, "en-US", withVolatiles()));
    }
    recognizers = shared ? pool->loaded() : static_cast<size_t>(sessions);
    const double before = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back([&, i] {
        SherpaAnalyzer& a = *analyzers[static_cast<size_t>(i)];
        const std::vector<float>& samples = audio[static_cast<size_t>(i)];
        a.start();
        size_t heard = 0;
        for (size_t at = 0; at < samples.size(); at += 1600) {
          for (const SpeechResult& r : a.analyze(floatBuffer(samples.data() + at, 1600)))
            heard += r.isFinal ? r.words.size() : 0;
        }
        for (const SpeechResult& r : a.finish()) heard += r.words.size();
        words += heard;
      });
    }
    for (std::thread& t : threads) t.join();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpuSeconds() - before;
    state.counters["residentAddedMiB"] = residentMiB() - residentBefore;
  }
  const double audioSeconds = kSeconds * static_cast<double>(state.iterations());
  state.counters["sessions"] = sessions;
  state.counters["finalWords"] = static_cast<double>(words.load());
  state.counters["recognizers"] = static_cast<double>(recognizers);
  state.counters["cpuMsPerAudioSecond"] = 1000.0 * cpu / audioSeconds;
  state.counters["wallMsPerAudioSecond"] = 1000.0 * wall / audioSeconds;
  state.counters["peakMiB"] = peakMiB();
}
BENCHMARK(BM_SherpaCall)
    ->Args({1, 1, 0})
    ->Args({2, 0, 0})
    ->Args({2, 1, 0})
    ->Args({1, 1, 64})
    ->Args({2, 0, 64})
    ->Args({2, 1, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A real model: the one named by $QUORVEL_SHERPA_BENCH_MODEL, else the store's neural en-US (one
// installed for the locale, or downloaded from the catalog).
std::optional<fs::path> realModel() {
  if (const char* dir = std::getenv("QUORVEL_SHERPA_BENCH_MODEL"); dir && *dir)
    return fs::path(dir);
  // A model downloaded from the catalog counts, as it does for captions.
  std::shared_ptr<const models::ModelCatalog> offered;
  if (auto catalog = models::ModelCatalog::shipped())
    offered = std::make_shared<const models::ModelCatalog>(std::move(*catalog));
  models::ModelStore store(models::ModelStore::defaultDirectory(),
                           models::kSystemEnUsModelDirectory, offered);
  return store.installedSherpaModel("en-US");
}

void BM_SherpaRealModelLibrivox(benchmark::State& state) {
  const SherpaLibrary* lib = library(state);
  if (!lib) return;
  auto dir = realModel();
  if (!dir) {
    return state.SkipWithError(
        "skipped: no neural en-US model installed (install one, or set "
        "QUORVEL_SHERPA_BENCH_MODEL=DIR)");
  }
  auto model = loadModel(*dir);
  if (!model) return state.SkipWithError(("skipped: " + dir->string() + " is refused").c_str());
  std::vector<std::string> lines, ids;
  {
    std::ifstream in(kLibrivox / "transcription");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::ifstream idf(kLibrivox / "fileids");
    for (std::string id; std::getline(idf, id);) ids.push_back(id);
  }
  if (ids.empty()) return state.SkipWithError("skipped: pocketsphinx-testdata is missing");
  WordErrors total;
  double cpu = 0, audioSeconds = 0, firstVolatile = 0, finalLatency = 0;
  int files = 0, finals = 0;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      auto wav = quorvel::support::readMonoWav(kLibrivox / (id + ".wav"));
      if (!wav) continue;
      std::vector<float> audio(wav->samples.size());
      for (size_t i = 0; i < audio.size(); ++i) audio[i] = wav->samples[i] / 32768.0f;
      audio.insert(audio.end(), 16000, 0.0f);
      SherpaAnalyzer a(*lib, *model, "en-US", withVolatiles());
      a.start();
      std::string text;
      bool sawVolatile = false;
      const double before = cpuSeconds();
      for (size_t at = 0; at < audio.size(); at += 1600) {
        const size_t n = std::min<size_t>(1600, audio.size() - at);
        const double fedSeconds = static_cast<double>(at + n) / 16000.0;
        for (const auto& r : a.analyze(floatBuffer(audio.data() + at, n))) {
          if (!r.isFinal && !sawVolatile) {
            sawVolatile = true;
            firstVolatile += fedSeconds - r.rangeStartSeconds;
          }
          if (r.isFinal) {
            text += r.text + " ";
            finalLatency += fedSeconds - (r.rangeStartSeconds + r.rangeDurationSeconds);
            ++finals;
          }
        }
      }
      for (const auto& r : a.finish()) text += r.text + " ";
      cpu += cpuSeconds() - before;
      audioSeconds += static_cast<double>(wav->samples.size()) / 16000.0;
      for (const auto& line : lines) {
        if (line.find("(" + id + ")") == std::string::npos) continue;
        WordErrors e = wordErrors(line, text);
        total.errors += e.errors;
        total.referenceWords += e.referenceWords;
      }
      ++files;
    }
  }
  state.counters["werPercent"] = 100.0 * total.rate();
  state.counters["cpuPerAudioSecond"] = cpu / audioSeconds;
  state.counters["firstVolatileMs"] = files ? 1000.0 * firstVolatile / files : 0;
  state.counters["finalLatencyMs"] = finals ? 1000.0 * finalLatency / finals : 0;
  state.counters["peakMiB"] = peakMiB();
}
BENCHMARK(BM_SherpaRealModelLibrivox)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
