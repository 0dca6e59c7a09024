// Model installs from a loopback HTTP server (tests/support/model_server.py) next to `curl` alone
// fetching the same bytes to /dev/null, and to `curl | tar -xj` for the archive: a
// release-style .tar.bz2 of 32 MiB of incompressible "weights" (as model files are), installed
// whole (download, SHA-256, unpacking, manifest, rename), and the same weights as one file with a
// published digest. Figures: MB/s of the archive or file and wall time per run; the ratios are
// read off the rows. The payload is made once per run in a temporary directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <variant>

#include "caption_engine/base/sha256_digest.h"
#include "caption_engine/models/model_installation.h"
#include "tests/models/model_test_server.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::models;

constexpr size_t kWeights = 32u << 20;

struct Payload {
  fs::path dir;
  fs::path archive;  // served as /files/bench-model.tar.bz2
  fs::path weights;  // served as /files/bench-model/model.onnx
  std::string weightsSha256;
  std::unique_ptr<testing::ModelTestServer> server;
  std::string error;

  ~Payload() {
    server.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Payload& payload() {
  static Payload q;
  static const bool made = [] {
    q.dir = fs::temp_directory_path() / ("quorvel-install-bench-" + std::to_string(getpid()));
    fs::create_directories(q.dir / "bench-model");
    std::mt19937_64 gen(5);
    {
      std::ofstream out(q.dir / "bench-model" / "model.onnx", std::ios::binary);
      std::vector<uint64_t> block(1 << 16);
      for (size_t done = 0; done < kWeights; done += block.size() * 8) {
        for (auto& v : block) v = gen();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
      }
    }
    std::ofstream(q.dir / "bench-model" / "tokens.txt") << "<blk> 0\na 1\n";
    q.weights = q.dir / "bench-model" / "model.onnx";
    q.weightsSha256 = sha256OfFile(q.weights).value_or("");
    q.archive = q.dir / "bench-model.tar.bz2";
    const std::string cmd = "cd '" + q.dir.string() +
                            "' && /usr/bin/python3 -c \"import tarfile; "
                            "t = tarfile.open('bench-model.tar.bz2', 'w:bz2'); "
                            "t.add('bench-model'); t.close()\"";
    if (std::system(cmd.c_str()) != 0) q.error = "python3 could not pack the archive";
    try {
      q.server = std::make_unique<testing::ModelTestServer>(q.dir, q.dir / "requests.log");
    } catch (const std::exception& e) {
      q.error = e.what();
    }
    return true;
  }();
  (void)made;
  return q;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void report(benchmark::State& state, uint64_t bytes, double totalSeconds) {
  const double perRun = totalSeconds / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / perRun;
  state.counters["wallMs"] = perRun * 1000;
}

// `curl` alone: the transfer's own speed from this server to /dev/null (0: the archive, 1: the
// single file).
void BM_CurlAlone(benchmark::State& state) {
  Payload& p = payload();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const bool archive = state.range(0) == 0;
  const std::string url =
      p.server->url(archive ? "/files/bench-model.tar.bz2" : "/files/bench-model/model.onnx");
  double total = 0;
  for (auto _ : state) {
    support::ChildProcess::Options o;
    o.argv = {"curl", "-s", "-f", "-o", "/dev/null", url};
    o.in = o.out = o.err = support::ChildProcess::Stream::devNull;
    const auto t0 = std::chrono::steady_clock::now();
    support::ChildProcess curl(o);
    auto exit = curl.waitForExit(std::chrono::seconds(120));
    total += seconds(std::chrono::steady_clock::now() - t0);
    if (!exit || exit->status != 0) return state.SkipWithError("curl failed");
  }
  report(state, fs::file_size(archive ? p.archive : p.weights), total);
}
BENCHMARK(BM_CurlAlone)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The standard tools doing what an archive install does: `curl | tar -xj` into a fresh directory
// (tar decompresses through the bzip2 program; skipped where it is missing).
void BM_CurlPipedToTar(benchmark::State& state) {
  Payload& p = payload();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  if (std::system("command -v bzip2 >/dev/null 2>&1") != 0)
    return state.SkipWithError("skipped: no bzip2 program for tar");
  double total = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path into = p.dir / ("tar-" + std::to_string(run++));
    fs::create_directories(into);
    support::ChildProcess::Options o;
    o.argv = {"/bin/sh", "-c",
              "curl -s -f '" + p.server->url("/files/bench-model.tar.bz2") + "' | tar -xjf - -C '" +
                  into.string() + "'"};
    o.in = o.out = o.err = support::ChildProcess::Stream::devNull;
    const auto t0 = std::chrono::steady_clock::now();
    support::ChildProcess pipeline(o);
    auto exit = pipeline.waitForExit(std::chrono::seconds(300));
    total += seconds(std::chrono::steady_clock::now() - t0);
    if (!exit || exit->status != 0) return state.SkipWithError("curl | tar failed");
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(into, ec);
    state.ResumeTiming();
  }
  report(state, fs::file_size(p.archive), total);
}
BENCHMARK(BM_CurlPipedToTar)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole installation into a fresh store (0: the archive, unpacked; 1: the single file with its
// published digest, linked into place).
void BM_DownloadAndInstall(benchmark::State& state) {
  Payload& p = payload();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const bool archive = state.range(0) == 0;
  CatalogModel m;
  m.name = "bench-model";
  m.kind = ModelKind::streamingCtc;
  if (archive) {
    m.archive = CatalogArchive{p.server->url("/files/bench-model.tar.bz2"),
                               fs::file_size(p.archive), "", "bench-model"};
    m.files = {{"model.onnx", "model", "", kWeights, ""}, {"tokens.txt", "tokens", "", 64, ""}};
  } else {
    m.files = {{"model.onnx", "model", p.server->url("/files/bench-model/model.onnx"), kWeights,
                p.weightsSha256}};
  }
  ModelInstallOptions o;
  o.spareBytes = 0;
  double total = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path store = p.dir / ("store-" + std::to_string(state.range(0)) + "-" +
                                    std::to_string(run++));
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = ModelInstallation(m, store, o).run();
    total += seconds(std::chrono::steady_clock::now() - t0);
    if (auto* f = std::get_if<InstallFailure>(&outcome)) return state.SkipWithError(f->message.c_str());
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(store, ec);
    state.ResumeTiming();
  }
  report(state, fs::file_size(archive ? p.archive : p.weights), total);
}
BENCHMARK(BM_DownloadAndInstall)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
