// Unpacking release-style archives: the members a model needs and nothing else, every hostile
// entry refused (names and links that leave the model's directory, files written through a link,
// pipes) with nothing written outside, and damaged, duplicated and explosive archives refused.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "caption_engine/models/archive_unpack.h"
#include "tests/support/temp_dir.h"

namespace quorvel::models {
namespace {

namespace fs = std::filesystem;
using Code = InstallFailureCode;

// The macro gives the directory that holds the prepared test archives and members.txt.
fs::path archives() { return QUORVEL_TEST_ARCHIVES; }

std::map<std::string, uint64_t> goodMembers() {
  std::map<std::string, uint64_t> out;
  // Each entry of members.txt is read as a name followed by a byte size. Reading stops at the
  // first pair that fails to parse, and a repeated name keeps its last size.
  std::ifstream in(archives() / "members.txt");
  std::string name;
  uint64_t size = 0;
  while (in >> name >> size) out[name] = size;
  return out;
}

// Everything below a directory, as relative names.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // Directories are listed as well as files, and the sort makes the result independent of
  // iteration order.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sorting the joined list lets it be compared with the sorted output of tree.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

std::vector<std::string> prefixed(std::vector<std::string> names, const std::string& prefix) {
  for (std::string& n : names) n = prefix + n;
  return names;
}

class ArchiveUnpack : public ::testing::Test {
 protected:
  // Every test is skipped when the demo archive is absent.
  void SetUp() override {
    if (!fs::exists(archives() / "demo-model.tar.bz2")) GTEST_SKIP() << "no test archives";
    // Two levels down, so that a member climbing out lands in the test's own directory.
    into_ = dir_.path() / "a" / "b" / "into";
    fs::create_directories(into_);
  }
  std::optional<InstallFailure> unpack(const std::string& archive, UnpackOptions options,
                                       UnpackReport* report = nullptr,
                                       std::stop_token stop = {}) {
    // The progress callback is left empty here; the first test is the one that watches progress.
    return unpackArchive(archives() / (archive + ".tar.bz2"), into_, options, stop, {}, report);
  }
  static UnpackOptions kept() {
    UnpackOptions o;
    o.root = "demo-model";
    o.keep = {"model.int8.onnx", "tokens.txt"};
    return o;
  }

  support::TempDir dir_{"quorvel-unpack"};
  fs::path into_;
};

TEST_F(ArchiveUnpack, AWholeReleaseArchiveUnpacksBelowItsRoot) {
  UnpackOptions o;
  // With no keep list, the whole archive under the demo-model root is unpacked, including the link
  // inside it.
  o.root = "demo-model";
  UnpackReport report;
  std::vector<UnpackProgress> seen;
  auto failure = unpackArchive(archives() / "demo-model.tar.bz2", into_, o, {},
                               [&](const UnpackProgress& p) { seen.push_back(p); }, &report);
  ASSERT_FALSE(failure) << failure->message;
  uint64_t total = 0;
  for (const auto& [name, size] : goodMembers()) {
    EXPECT_EQ(fs::file_size(into_ / name), size) << name;
    total += size;
  }
  // The report must count exactly the bytes listed in members.txt.
  EXPECT_EQ(report.writtenBytes, total);
  EXPECT_EQ(report.written.size(), goodMembers().size());
  // The link inside the model is made, and points inside.
  EXPECT_TRUE(fs::is_symlink(into_ / "latest.onnx"));
  EXPECT_EQ(fs::read_symlink(into_ / "latest.onnx"), "model.int8.onnx");
  ASSERT_FALSE(seen.empty());
  // The last progress report must have read the whole archive and account for every written byte.
  EXPECT_EQ(seen.back().archiveBytesRead, seen.back().archiveSize);
  EXPECT_EQ(seen.back().written, total);
}

TEST_F(ArchiveUnpack, OnlyTheMembersAskedForAreWritten) {
  UnpackReport report;
  auto failure = unpack("demo-model", kept(), &report);
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(tree(into_), (std::vector<std::string>{"model.int8.onnx", "tokens.txt"}));
  // Only the bytes of the two kept members are counted.
  EXPECT_EQ(report.writtenBytes, goodMembers()["model.int8.onnx"] + goodMembers()["tokens.txt"]);
}

TEST_F(ArchiveUnpack, AMissingMemberFails) {
  UnpackOptions o = kept();
  o.keep.push_back("joiner.onnx");
  auto failure = unpack("demo-model", o);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::badArchive);
  // A keep name absent from the archive fails as badArchive, and the message names the missing
  // member.
  EXPECT_NE(failure->message.find("lacks joiner.onnx"), std::string::npos) << failure->message;
}

// Whether or not the hostile member is one asked for, the archive is refused, and nothing lands
// outside the directory.
TEST_F(ArchiveUnpack, EntriesThatWouldLeaveTheModelAreRefused) {
  struct Case {
    const char* archive;
    const char* says;
  } cases[] = {
      {"traversal", "climbs out"},
      {"absolute", "absolute path"},
      {"symlink-out", "outside the model"},
      {"symlink-climb", "outside the model"},
      {"symlink-leaves-root", "outside the model"},
      {"hardlink-out", "climbs out"},
      {"hardlink-outside-root", "outside the model"},
      {"through-link", "passes through a link"},
      {"fifo", "neither a file"},
  };
  for (const Case& k : cases) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(std::string(k.archive) + (whole ? " whole" : " kept members"));
      // The target directory is recreated for each run, so files from one case cannot hide or
      // cause a result in the next.
      fs::remove_all(into_);
      fs::create_directories(into_);
      UnpackOptions o = kept();
      // An empty keep list unpacks everything.
      if (whole) o.keep.clear();
      auto failure = unpack(k.archive, o);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code, Code::unsafeEntry);
      EXPECT_NE(failure->message.find(k.says), std::string::npos) << failure->message;
      // The test directory may hold only a, a/b, a/b/into and what lies inside into. A member
      // climbing one or two levels out would appear in a or a/b.
      EXPECT_EQ(tree(dir_.path()), (std::vector<std::string>{"a", "a/b", "a/b/into"}) +
                                        prefixed(tree(into_), "a/b/into/"));
      // The absolute case's target must not have been created.
      EXPECT_FALSE(fs::exists("/tmp/quorvel-absolute-evil.txt"));
    }
  }
}

TEST_F(ArchiveUnpack, DamagedDuplicatedAndExplosiveArchivesAreRefused) {
  struct Case {
    const char* archive;
    Code code;
    const char* says;
    // Only the bomb case sets a cap, 8u << 20 or 8,388,608 bytes; the other cases give 0.
    uint64_t maxUnpacked;
  } cases[] = {
      {"truncated", Code::badArchive, "damaged", 0},
      {"not-an-archive", Code::badArchive, "not an archive", 0},
      {"duplicate", Code::badArchive, "tokens.txt twice", 0},
      {"bomb", Code::tooLarge, "unpacks to more than", 8u << 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.archive);
    fs::remove_all(into_);
    fs::create_directories(into_);
    UnpackOptions o;
    o.root = "demo-model";
    o.maxUnpackedBytes = k.maxUnpacked;
    auto failure = unpack(k.archive, o);
    ASSERT_TRUE(failure);
    // Each case must fail with its own code and with a message containing its phrase.
    EXPECT_EQ(failure->code, k.code) << failure->message;
    EXPECT_NE(failure->message.find(k.says), std::string::npos) << failure->message;
  }
}

TEST_F(ArchiveUnpack, WrittenBytesAreCapped) {
  UnpackOptions o;
  o.root = "demo-model";
  o.maxWrittenBytes = 200000;  // less than model.onnx alone
  auto failure = unpack("demo-model", o);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::tooLarge);
}

TEST_F(ArchiveUnpack, AStopEndsTheUnpacking) {
  std::stop_source stop;
  // The stop is requested before unpacking begins, so the call must report cancelled.
  stop.request_stop();
  auto failure = unpack("demo-model", kept(), nullptr, stop.get_token());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::cancelled);
}

}  // namespace
}  // namespace quorvel::models
