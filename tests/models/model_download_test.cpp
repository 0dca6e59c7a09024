// Downloads from the loopback server: a clean one with progress, a cut resumed with a byte range
// (within one download, and from a partial file left by an earlier one), a server that ignores
// ranges, 404 and 500, a stall that times out, redirect chains (and redirects refused), the size
// cap, file addresses, and a stop that ends a slow download at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "caption_engine/base/sha256_digest.h"
#include "caption_engine/models/model_download.h"
#include "model_test_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = InstallFailureCode;

constexpr size_t kSize = 3 * 1000 * 1000 + 17;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "root");
    content_ = randomBytes(kSize, 7);
    writeFile(dir_.path() / "root" / "big.bin", content_);
    server_ = std::make_unique<testing::ModelTestServer>(dir_.path() / "root",
                                                         dir_.path() / "requests.log");
    options_.stallTimeout = 1s;
    options_.retryWait = 50ms;
    options_.connectTimeout = 2000ms;
  }
  fs::path target() const { return dir_.path() / "out.bin"; }
  std::optional<InstallFailure> get(const std::string& path, DownloadReport* report = nullptr,
                                    const DownloadProgressFn& progress = {}) {
    return downloadFile(server_->url(path), target(), options_, std::stop_token{}, progress,
                        report);
  }

  support::TempDir dir_{"quorvel-download"};
  std::string content_;
  std::unique_ptr<testing::ModelTestServer> server_;
  DownloadOptions options_;
};

TEST_F(ModelDownload, ACleanDownloadReportsRisingProgressToTheWholeSize) {
  std::vector<DownloadProgress> seen;
  DownloadReport report;
  auto failure = get("/files/big.bin", &report, [&](const DownloadProgress& p) { seen.push_back(p); });
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(readFile(target()), content_);
  EXPECT_EQ(report.bytes, kSize);
  EXPECT_EQ(report.attempts, 1);
  EXPECT_EQ(report.responseCode, 200);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].bytes, seen[i - 1].bytes);
  EXPECT_EQ(seen.back().bytes, kSize);
  EXPECT_EQ(seen.back().expected, kSize);
}

// A connection cut midway is resumed where it stopped with a byte range, not started again.
TEST_F(ModelDownload, ACutTransferIsResumedWithAByteRange) {
  DownloadReport report;
  auto failure = get("/cut/1000000/big.bin", &report);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(readFile(target()), content_);
  EXPECT_EQ(report.attempts, 2);
  EXPECT_EQ(report.resumedAt, 1000000u);
  EXPECT_EQ(report.responseCode, 206);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[1].range, "bytes=1000000-");
}

// What an earlier, cut download left in the file is kept and continued.
TEST_F(ModelDownload, APartialFileFromAnEarlierDownloadIsContinued) {
  writeFile(target(), content_.substr(0, 123456));
  DownloadReport report;
  auto failure = get("/files/big.bin", &report);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(readFile(target()), content_);
  EXPECT_EQ(report.attempts, 1);
  EXPECT_EQ(server_->requests().at(0).range, "bytes=123456-");
}

// A server that answers a range with the whole file is not appended to: the file starts again.
TEST_F(ModelDownload, AServerIgnoringRangesStartsTheFileAgain) {
  writeFile(target(), std::string(5000, 'x'));
  DownloadReport report;
  auto failure = get("/norange/big.bin", &report);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(readFile(target()), content_);
  EXPECT_EQ(report.attempts, 2);
  EXPECT_EQ(report.resumedAt, 0u);
}

TEST_F(ModelDownload, MissingFilesAndServerErrorsFail) {
  DownloadReport report;
  auto missing = get("/status/404/big.bin", &report);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, Code::notFound);
  EXPECT_NE(missing->message.find("404"), std::string::npos) << missing->message;
  EXPECT_EQ(report.attempts, 1);  // not asked again

  // A failing server is asked again a few times, then given up on.
  auto broken = get("/status/503/big.bin", &report);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->code, Code::network);
  EXPECT_EQ(report.attempts, options_.attemptsWithoutProgress);
}

// A server that stops sending ends the attempt after the stall timeout; attempts that bring
// nothing more are given up after a few, with the bytes that did arrive kept for later.
TEST_F(ModelDownload, AStalledServerTimesOut) {
  options_.attemptsWithoutProgress = 2;
  const auto start = std::chrono::steady_clock::now();
  DownloadReport report;
  auto failure = get("/stall/200000/big.bin", &report);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::timeout) << failure->message;
  EXPECT_NE(failure->message.find("stalled"), std::string::npos) << failure->message;
  // One attempt that brought bytes, then two that brought none, each about a second.
  EXPECT_EQ(report.attempts, 3);
  EXPECT_EQ(fs::file_size(target()), 200000u);
  EXPECT_LT(took, 15s);
}

TEST_F(ModelDownload, RedirectChainsAreFollowedWithinTheirLimit) {
  DownloadReport report;
  auto failure = get("/redirect/4/files/big.bin", &report);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(readFile(target()), content_);
  EXPECT_EQ(report.finalUrl, server_->url("/files/big.bin"));

  fs::remove(target());
  options_.maxRedirects = 3;
  auto tooMany = get("/redirect/4/files/big.bin");
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(tooMany->code, Code::network);
}

// A server cannot send the installer to a file of this machine.
TEST_F(ModelDownload, ARedirectToALocalFileIsRefused) {
  const fs::path secret = dir_.path() / "secret.txt";
  writeFile(secret, "not for the server");
  auto failure = get("/to/file%3A%2F%2F" + secret.string());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::network);
  EXPECT_FALSE(fs::exists(target()) && fs::file_size(target()) > 0);
}

TEST_F(ModelDownload, ALargerFileThanAllowedIsRefusedAndDropped) {
  options_.maxBytes = kSize - 1;
  auto failure = get("/files/big.bin");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::tooLarge);
  EXPECT_EQ(fs::file_size(target()), 0u);
  options_.maxBytes = kSize;
  EXPECT_FALSE(get("/files/big.bin"));
}

TEST_F(ModelDownload, FileAddressesDownloadAndResumeToo) {
  writeFile(target(), content_.substr(0, 1000));
  DownloadReport report;
  auto failure = downloadFile("file://" + (dir_.path() / "root" / "big.bin").string(), target(),
                              options_, std::stop_token{}, {}, &report);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(readFile(target()), content_);
  auto missing = downloadFile("file://" + (dir_.path() / "root" / "none.bin").string(),
                              dir_.path() / "none.bin", options_, std::stop_token{});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, Code::notFound);
}

// A stop during a slow transfer ends it at once, not at the next timeout, and keeps the bytes.
TEST_F(ModelDownload, AStopEndsASlowDownloadPromptly) {
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point::rep> stoppedAt{0};
  auto progress = [&](const DownloadProgress& p) {
    if (p.bytes > 0 && !stop.stop_requested()) {
      stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
      stop.request_stop();
    }
  };
  std::optional<InstallFailure> failure;
  std::thread worker([&] {
    failure = downloadFile(server_->url("/slow/100000/big.bin"), target(), options_,
                           stop.get_token(), progress);
  });
  worker.join();
  const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::cancelled);
  EXPECT_LT(std::chrono::steady_clock::duration(ended - stoppedAt.load()), 500ms);
  EXPECT_GT(fs::file_size(target()), 0u);
}

// A stop from another thread while the transfer waits for data wakes it.
TEST_F(ModelDownload, AStopFromAnotherThreadWakesAStalledDownload) {
  options_.stallTimeout = 30s;
  std::stop_source stop;
  std::promise<void> arrived;
  bool told = false;
  std::optional<InstallFailure> failure;
  std::thread worker([&] {
    failure = downloadFile(server_->url("/stall/1000/big.bin"), target(), options_,
                           stop.get_token(), [&](const DownloadProgress& p) {
                             if (p.bytes >= 1000 && !told) {
                               told = true;
                               arrived.set_value();
                             }
                           });
  });
  // The gate: the first thousand bytes are in, and the server has gone quiet.
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::cancelled);
}

}  // namespace
}  // namespace quorvel::models
