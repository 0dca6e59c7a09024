// Installing models into a store from the loopback server: a clean install with progress, files
// with published digests, a cut resumed, a stop and the next installation resuming it, 404, a
// stall, a redirect chain, digest mismatches, a truncated archive, hostile archives, a changed
// download at an address that publishes no digest, replacing a model, the proof, a full disk
// (a small tmpfs), and two installer processes at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "caption_engine/base/sha256_digest.h"
#include "caption_engine/models/install_lock.h"
#include "caption_engine/models/model_installation.h"
#include "model_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quorvel::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = InstallFailureCode;
using Outcome = std::variant<ModelInstallResult, InstallFailure>;

fs::path archives() { return QUORVEL_TEST_ARCHIVES; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

const InstallFailure& failureOf(const Outcome& o) {
  if (!std::holds_alternative<InstallFailure>(o)) throw std::runtime_error("it was installed");
  return std::get<InstallFailure>(o);
}

class ModelInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(archives() / "demo-model.tar.bz2")) GTEST_SKIP() << "no test archives";
    root_ = dir_.path() / "served";
    fs::create_directories(root_);
    for (const auto& e : fs::directory_iterator(archives())) fs::copy(e.path(), root_);
    server_ = std::make_unique<testing::ModelTestServer>(root_, dir_.path() / "requests.log");
    store_ = dir_.path() / "store";
    options_.spareBytes = 0;
    options_.download.stallTimeout = 1s;
    options_.download.retryWait = 50ms;
  }

  // The demo model as a catalog entry for an archive at `path` on the server.
  CatalogModel demo(const std::string& path, const std::string& sha256 = "") const {
    CatalogModel m;
    m.name = "demo-model";
    m.kind = ModelKind::streamingCtc;
    m.locales = {"en-US"};
    m.archive = CatalogArchive{server_->url(path), fs::file_size(archives() / "demo-model.tar.bz2"),
                               sha256, "demo-model"};
    m.files = {{"model.int8.onnx", "model", "", 120000, ""}, {"tokens.txt", "tokens", "", 4280, ""}};
    return m;
  }

  Outcome install(const CatalogModel& m, const ModelInstallProgressFn& progress = {},
                  std::stop_token stop = {}) {
    ModelInstallation installation(m, store_, options_);
    return installation.run(stop, progress);
  }

  // The store holds nothing but the bookkeeping directories (and partial downloads).
  void expectNoModelAndNoLeftovers() {
    EXPECT_FALSE(fs::exists(store_ / "demo-model"));
    for (const std::string& n : names(store_)) EXPECT_EQ(n.rfind(".install-", 0), std::string::npos) << n;
  }

  support::TempDir dir_{"quorvel-install"};
  fs::path root_, store_;
  std::unique_ptr<testing::ModelTestServer> server_;
  ModelInstallOptions options_;
};

TEST_F(ModelInstall, ACleanInstallReportsProgressAndPutsTheModelInPlace) {
  std::vector<ModelInstallProgress> seen;
  // Sent in pieces, so that progress is seen midway.
  ModelInstallation installation(demo("/slow/1500000/demo-model.tar.bz2"), store_, options_);
  auto outcome =
      installation.run({}, [&](const ModelInstallProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome)) << failureOf(outcome).message;
  const auto& r = std::get<ModelInstallResult>(outcome);
  EXPECT_FALSE(r.alreadyInstalled);
  EXPECT_EQ(r.directory, store_ / "demo-model");
  EXPECT_EQ(names(r.directory),
            (std::vector<std::string>{"install.json", "model.int8.onnx", "tokens.txt"}));
  EXPECT_EQ(r.downloadedBytes, fs::file_size(archives() / "demo-model.tar.bz2"));
  EXPECT_TRUE(isModelInstalled(store_, "demo-model"));
  EXPECT_EQ(installation.fractionCompleted(), 1.0);

  // Progress rises through the stages to 1, passing through the download.
  ASSERT_GE(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].fraction, seen[i - 1].fraction);
    EXPECT_GE(static_cast<int>(seen[i].stage), static_cast<int>(seen[i - 1].stage));
  }
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const ModelInstallProgress& p) {
    return p.stage == InstallStage::downloading && p.fraction > 0.1 && p.fraction < 0.9;
  }));
  EXPECT_EQ(seen.back().stage, InstallStage::done);
  EXPECT_EQ(seen.back().fraction, 1.0);

  // The manifest names each file with its size and digest; none was published.
  auto manifest = nlohmann::json::parse(readFile(r.directory / "install.json"));
  EXPECT_EQ(manifest["name"], "demo-model");
  EXPECT_EQ(manifest["kind"], "streaming-ctc");
  ASSERT_EQ(manifest["files"].size(), 2u);
  for (const auto& f : manifest["files"]) {
    EXPECT_EQ(f["sha256"], *sha256OfFile(r.directory / f["name"].get<std::string>()));
    EXPECT_EQ(f["size"], fs::file_size(r.directory / f["name"].get<std::string>()));
    EXPECT_FALSE(f["published"].get<bool>());
  }
  for (const auto& f : manifest["files"])
    EXPECT_EQ(f["role"], f["name"] == "tokens.txt" ? "tokens" : "model");
  // What came from an address without a published digest is recorded; nothing is left over.
  auto recorded = nlohmann::json::parse(readFile(store_ / ".digests" / "demo-model.json"));
  EXPECT_EQ(recorded[server_->url("/slow/1500000/demo-model.tar.bz2")],
            *sha256OfFile(archives() / "demo-model.tar.bz2"));
  EXPECT_FALSE(fs::exists(store_ / ".partial" / "demo-model"));
  for (const std::string& n : names(store_)) EXPECT_EQ(n.rfind(".install-", 0), std::string::npos);

  // Installing again finds it in place and downloads nothing.
  const size_t requests = server_->requests().size();
  auto again = install(demo("/slow/1500000/demo-model.tar.bz2"));
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(again));
  EXPECT_TRUE(std::get<ModelInstallResult>(again).alreadyInstalled);
  EXPECT_EQ(std::get<ModelInstallResult>(again).files.size(), 2u);
  EXPECT_EQ(server_->requests().size(), requests);
}

// A model published as single files, each with its published digest, is linked into place.
TEST_F(ModelInstall, SingleFilesWithPublishedDigestsInstall) {
  fs::create_directories(root_ / "single");
  const std::string weights(70000, 'w'), tokens = "a 0\nb 1\n";
  std::ofstream(root_ / "single" / "model.onnx", std::ios::binary) << weights;
  std::ofstream(root_ / "single" / "tokens.txt", std::ios::binary) << tokens;
  CatalogModel m;
  m.name = "single-model";
  m.kind = ModelKind::streamingCtc;
  m.files = {{"model.onnx", "model", server_->url("/files/single/model.onnx"), 70000,
              *sha256Hex(weights)},
             {"tokens.txt", "tokens", server_->url("/redirect/2/files/single/tokens.txt"), 100, ""}};
  auto outcome = install(m);
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome)) << failureOf(outcome).message;
  const auto& r = std::get<ModelInstallResult>(outcome);
  EXPECT_EQ(readFile(r.directory / "model.onnx"), weights);
  EXPECT_EQ(readFile(r.directory / "tokens.txt"), tokens);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_TRUE(r.files[0].published);
  EXPECT_FALSE(r.files[1].published);

  // A published digest that does not match is refused, and nothing is installed.
  m.name = "single-model-2";
  m.files[0].sha256 = std::string(64, '0');
  const InstallFailure f = failureOf(install(m));
  EXPECT_EQ(f.code, Code::digestMismatch);
  EXPECT_NE(f.message.find("not the published"), std::string::npos) << f.message;
  EXPECT_FALSE(fs::exists(store_ / "single-model-2"));
  EXPECT_FALSE(fs::exists(store_ / ".partial" / "single-model-2" / "model.onnx"));
}

TEST_F(ModelInstall, ACutDownloadIsResumedAndTheModelInstalled) {
  auto outcome = install(demo("/cut/200000/demo-model.tar.bz2"));
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome)) << failureOf(outcome).message;
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "bytes=200000-");
}

// A stop during the download ends the installation at once, leaving no model and no staging
// directory; the next installation continues the download where it stopped.
TEST_F(ModelInstall, AStopCancelsAndTheNextInstallationResumes) {
  std::stop_source stop;
  uint64_t stoppedAt = 0;
  auto outcome = install(
      demo("/slow/150000/demo-model.tar.bz2"),
      [&](const ModelInstallProgress& p) {
        if (p.bytes >= 100000 && !stop.stop_requested()) {
          stoppedAt = p.bytes;
          stop.request_stop();
        }
      },
      stop.get_token());
  EXPECT_EQ(failureOf(outcome).code, Code::cancelled);
  expectNoModelAndNoLeftovers();
  const fs::path partial = store_ / ".partial" / "demo-model" / "demo-model.tar.bz2";
  ASSERT_TRUE(fs::exists(partial));
  const uint64_t kept = fs::file_size(partial);
  EXPECT_GE(kept, stoppedAt);

  auto resumed = install(demo("/files/demo-model.tar.bz2"));
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(resumed)) << failureOf(resumed).message;
  EXPECT_EQ(server_->requests().back().range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_LT(std::get<ModelInstallResult>(resumed).downloadedBytes,
            fs::file_size(archives() / "demo-model.tar.bz2"));
}

TEST_F(ModelInstall, FailedDownloadsInstallNothing) {
  options_.download.attemptsWithoutProgress = 1;
  struct Case {
    std::string path;
    Code code;
  } cases[] = {
      {"/status/404/demo-model.tar.bz2", Code::notFound},
      {"/stall/0/demo-model.tar.bz2", Code::timeout},
      {"/redirect/12/files/demo-model.tar.bz2", Code::network},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(failureOf(install(demo(k.path))).code, k.code);
    expectNoModelAndNoLeftovers();
  }
  // Within the redirect limit the chain is followed.
  auto chained = install(demo("/redirect/5/files/demo-model.tar.bz2"));
  EXPECT_TRUE(std::holds_alternative<ModelInstallResult>(chained)) << failureOf(chained).message;
}

TEST_F(ModelInstall, ArchivesThatAreNotWhatTheCatalogSaysAreRefused) {
  const std::string good = *sha256OfFile(archives() / "demo-model.tar.bz2");
  struct Case {
    std::string path;
    std::string sha256;
    Code code;
  } cases[] = {
      {"/files/demo-model.tar.bz2", std::string(64, 'a'), Code::digestMismatch},
      {"/truncated/demo-model.tar.bz2", good, Code::digestMismatch},
      {"/truncated/demo-model.tar.bz2", "", Code::badArchive},
      {"/files/traversal.tar.bz2", "", Code::unsafeEntry},
      {"/files/symlink-out.tar.bz2", "", Code::unsafeEntry},
      {"/files/hardlink-out.tar.bz2", "", Code::unsafeEntry},
      {"/files/through-link.tar.bz2", "", Code::unsafeEntry},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + k.sha256.substr(0, 4));
    CatalogModel m = demo(k.path, k.sha256);
    m.archive->size *= 2;  // the hostile ones are a little larger
    const InstallFailure f = failureOf(install(m));
    EXPECT_EQ(f.code, k.code) << f.message;
    expectNoModelAndNoLeftovers();
    // A refused archive is not kept for a later resume.
    EXPECT_FALSE(fs::exists(store_ / ".partial" / "demo-model" / "demo-model.tar.bz2"));
    EXPECT_TRUE(names(dir_.path()) == (std::vector<std::string>{"requests.log", "served", "store"}));
  }
}

// Where no digest is published, the digest of what was installed is kept; a later download from
// the same address with other bytes is reported, even after the model was removed.
TEST_F(ModelInstall, AChangedDownloadFromTheSameAddressIsReported) {
  const CatalogModel m = demo("/files/demo-model.tar.bz2");
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(install(m)));
  ASSERT_FALSE(removeInstalledModel(store_, "demo-model"));
  EXPECT_FALSE(fs::exists(store_ / "demo-model"));
  fs::copy_file(archives() / "demo-model-v2.tar.bz2", root_ / "demo-model.tar.bz2",
                fs::copy_options::overwrite_existing);

  const InstallFailure f = failureOf(install(m));
  EXPECT_EQ(f.code, Code::digestChanged);
  EXPECT_NE(f.message.find("differs from what was installed from there before"), std::string::npos)
      << f.message;
  expectNoModelAndNoLeftovers();

  options_.acceptChangedDigest = true;
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(install(m)));
  auto recorded = nlohmann::json::parse(readFile(store_ / ".digests" / "demo-model.json"));
  EXPECT_EQ(recorded[m.archive->url], *sha256OfFile(archives() / "demo-model-v2.tar.bz2"));
}

// The proof sees the whole model, manifest included, before it is in place; a model that fails
// it is not installed.
TEST_F(ModelInstall, TheProofDecidesWhetherTheModelIsInstalled) {
  std::vector<std::string> seenFiles;
  fs::path seenAt;
  options_.prove = [&](const fs::path& dir, const CatalogModel& model,
                       std::stop_token) -> std::optional<std::string> {
    seenAt = dir;
    seenFiles = names(dir);
    EXPECT_EQ(model.name, "demo-model");
    EXPECT_FALSE(fs::exists(store_ / "demo-model"));
    return "the model crashed its checker";
  };
  const InstallFailure f = failureOf(install(demo("/files/demo-model.tar.bz2")));
  EXPECT_EQ(f.code, Code::proofFailed);
  EXPECT_NE(f.message.find("the model crashed its checker"), std::string::npos);
  EXPECT_EQ(seenFiles, (std::vector<std::string>{"install.json", "model.int8.onnx", "tokens.txt"}));
  EXPECT_NE(seenAt.filename().string().rfind(".install-demo-model-", 0), std::string::npos);
  expectNoModelAndNoLeftovers();

  options_.prove = [](const fs::path&, const CatalogModel&, std::stop_token) {
    return std::optional<std::string>();
  };
  EXPECT_TRUE(std::holds_alternative<ModelInstallResult>(install(demo("/files/demo-model.tar.bz2"))));
}

// Replacing swaps the new model in whole; the old one is gone afterwards.
TEST_F(ModelInstall, ReplacingAModelSwapsItInWhole) {
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(install(demo("/files/demo-model.tar.bz2"))));
  std::ofstream(store_ / "demo-model" / "stale.txt") << "from before";
  CatalogModel m = demo("/files/demo-model-v2.tar.bz2");
  m.files.push_back({"README.md", "", "", 100, ""});
  options_.replace = true;
  auto outcome = install(m);
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome)) << failureOf(outcome).message;
  EXPECT_EQ(readFile(store_ / "demo-model" / "README.md"), "Republished.\n");
  EXPECT_FALSE(fs::exists(store_ / "demo-model" / "stale.txt"));
  for (const std::string& n : names(store_)) EXPECT_EQ(n.rfind(".install-", 0), std::string::npos);
}

// A user's archive without sizes: unpacked whole, its one top directory becoming the model.
TEST_F(ModelInstall, AUsersArchiveAddressInstallsWhole) {
  auto line = modelFromSourceLine(
      R"({"locale": "en-GB", "source": ")" + server_->url("/files/demo-model.tar.bz2") + "\"}",
      "users-model");
  ASSERT_TRUE(std::holds_alternative<CatalogModel>(line));
  auto outcome = install(std::get<CatalogModel>(line));
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome)) << failureOf(outcome).message;
  EXPECT_EQ(names(store_ / "users-model"),
            (std::vector<std::string>{"README.md", "install.json", "latest.onnx", "model.int8.onnx",
                                      "model.onnx", "test_wavs", "tokens.txt"}));
  // A file address installs the same way.
  auto local = modelFromSourceLine(
      R"({"locale": "en-GB", "source": "file://)" + (root_ / "demo-model.tar.bz2").string() + "\"}",
      "users-local-model");
  EXPECT_TRUE(std::holds_alternative<ModelInstallResult>(install(std::get<CatalogModel>(local))));
}

// A store on a small tmpfs: a model the catalog says is too large is refused before anything is
// downloaded; one of unknown size fills the disk while downloading or unpacking, and fails
// without leaving what filled it.
TEST_F(ModelInstall, AFullDiskIsRefusedAndLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Mount {
    fs::path at;
    ~Mount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  };
  auto mountSmall = [&](const fs::path& at, const char* size, Mount& m) {
    fs::create_directories(at);
    const std::string opts = std::string("size=") + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
    m.at = at;
    return true;
  };
  {
    Mount m;
    if (!mountSmall(dir_.path() / "small", "1m", m)) GTEST_SKIP() << "tmpfs cannot be mounted here";
    store_ = dir_.path() / "small";
    CatalogModel big = demo("/files/demo-model.tar.bz2");
    big.archive->size = 10'000'000;
    const size_t before = server_->requests().size();
    const InstallFailure f = failureOf(install(big));
    EXPECT_EQ(f.code, Code::noSpace);
    EXPECT_NE(f.message.find("needs 10.1 MB of free space"), std::string::npos) << f.message;
    EXPECT_EQ(server_->requests().size(), before);
  }
  struct Case {
    const char* size;
    const char* while_;
    const char* says;
  } cases[] = {{"256k", "downloading", "does not fit in the free space"},
               {"700k", "unpacking", "No space left on device"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.while_);
    Mount m;
    ASSERT_TRUE(mountSmall(dir_.path() / (std::string("tiny-") + k.size), k.size, m));
    store_ = m.at;
    auto line = modelFromSourceLine(
        R"({"locale": "en-GB", "source": ")" + server_->url("/files/demo-model.tar.bz2") + "\"}",
        "users-model");
    const InstallFailure f = failureOf(install(std::get<CatalogModel>(line)));
    EXPECT_EQ(f.code, Code::noSpace) << f.message;
    EXPECT_NE(f.message.find(k.says), std::string::npos) << f.message;
    EXPECT_FALSE(fs::exists(store_ / "users-model"));
    EXPECT_FALSE(fs::exists(store_ / ".partial" / "users-model" / "demo-model.tar.bz2"));
    for (const std::string& n : names(store_))
      EXPECT_EQ(n.rfind(".install-", 0), std::string::npos) << n;
  }
}

// An installation waiting for another one's lock ends as soon as it is stopped; once the other
// lets go, a waiting installation goes on by itself.
TEST_F(ModelInstall, WaitingForAnotherInstallerEndsOnAStopOrWhenItLetsGo) {
  fs::create_directories(store_ / ".locks");
  InstallFailure why;
  auto held = InstallLock::acquire(store_ / ".locks" / "demo-model.lock", {}, &why);
  ASSERT_TRUE(held) << why.message;

  std::stop_source stop;
  std::promise<void> waiting;
  std::future<Outcome> outcome = std::async(std::launch::async, [&] {
    bool told = false;
    return install(
        demo("/files/demo-model.tar.bz2"),
        [&](const ModelInstallProgress& p) {
          if (p.stage == InstallStage::waiting && !told) {
            told = true;
            waiting.set_value();
          }
        },
        stop.get_token());
  });
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(failureOf(outcome.get()).code, Code::cancelled);
  EXPECT_TRUE(server_->requests().empty());

  std::promise<void> waitingAgain;
  std::future<Outcome> next = std::async(std::launch::async, [&] {
    bool told = false;
    return install(demo("/files/demo-model.tar.bz2"), [&](const ModelInstallProgress& p) {
      if (p.stage == InstallStage::waiting && !told) {
        told = true;
        waitingAgain.set_value();
      }
    });
  });
  ASSERT_EQ(waitingAgain.get_future().wait_for(10s), std::future_status::ready);
  held.reset();  // lets go
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  auto r = next.get();
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(r)) << failureOf(r).message;
  EXPECT_TRUE(std::get<ModelInstallResult>(r).waitedForAnotherInstaller);
}

// The lines a child installer prints, read until it ends or `until` is seen.
class InstallerProcess {
 public:
  InstallerProcess(const fs::path& store, const std::string& url) {
    support::ChildProcess::Options o;
    o.argv = {QUORVEL_INSTALL_CHILD, store.string(), url};
    o.in = support::ChildProcess::Stream::devNull;
    o.err = support::ChildProcess::Stream::inherit;
    child = std::make_unique<support::ChildProcess>(o);
  }
  // Reads lines until one equals `line` or the output ends; false after ten seconds.
  bool waitFor(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        lines.push_back(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
        if (lines.back() == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{child->stdoutFd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
      if (n <= 0) return false;
      buffer.append(buf, static_cast<size_t>(n));
    }
  }
  std::vector<std::string> finish() {
    waitFor("\x01");  // reads to the end
    child->waitForExit(10s);
    return lines;
  }
  std::unique_ptr<support::ChildProcess> child;
  std::vector<std::string> lines;
  std::string buffer;
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Two processes installing the same model take turns: one downloads and installs it, the other
// waits and finds it installed; the model is whole and was downloaded once.
TEST_F(ModelInstall, TwoInstallerProcessesAtOnceInstallItOnce) {
  InstallerProcess first(store_, server_->url("/slow/300000/demo-model.tar.bz2"));
  ASSERT_TRUE(first.waitFor("downloading"));
  InstallerProcess second(store_, server_->url("/slow/300000/demo-model.tar.bz2"));
  const auto a = first.finish();
  const auto b = second.finish();
  EXPECT_TRUE(has(a, "installed")) << ::testing::PrintToString(a);
  EXPECT_TRUE(has(b, "already")) << ::testing::PrintToString(b);
  EXPECT_TRUE(has(b, "waited")) << ::testing::PrintToString(b);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(fs::file_size(store_ / "demo-model" / "model.int8.onnx"), 120000u);
  EXPECT_EQ(fs::file_size(store_ / "demo-model" / "tokens.txt"), 4280u);
}

// An installer killed midway releases the lock with its death; the next one takes over and
// continues its download.
TEST_F(ModelInstall, AnInstallerKilledMidwayIsTakenOverAndItsDownloadContinued) {
  InstallerProcess first(store_, server_->url("/slow/100000/demo-model.tar.bz2"));
  ASSERT_TRUE(first.waitFor("downloading"));
  first.child->signal(SIGKILL);
  first.child->waitForExit(10s);
  InstallerProcess second(store_, server_->url("/files/demo-model.tar.bz2"));
  const auto b = second.finish();
  EXPECT_TRUE(has(b, "installed")) << ::testing::PrintToString(b);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range.rfind("bytes=", 0), 0u) << seen[1].range;
  EXPECT_EQ(fs::file_size(store_ / "demo-model" / "model.int8.onnx"), 120000u);
}

}  // namespace
}  // namespace quorvel::models
