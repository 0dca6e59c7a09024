// SHA-256 through the lazily loaded libcrypto: the published test vectors, a file read in pieces
// larger and smaller than the reading size, and an unreadable file reported rather than thrown.
#include "caption_engine/base/sha256_digest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

TEST(Sha256Digest, PublishedVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.digest) << '"' << c.input << '"';
  }
}

TEST(Sha256Digest, AFileIsDigestedWholeAcrossReads) {
  support::TempDir dir;
  // A million 'a's, the third published vector, is longer than one read of the file.
  const std::filesystem::path path = dir.path() / "a-million";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(1000000, 'a');
  }
  EXPECT_EQ(sha256OfFile(path),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Sha256 pieces;
  for (int i = 0; i < 1000; ++i) pieces.update(std::string(1000, 'a'));
  EXPECT_EQ(pieces.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Digest, AnUnreadableFileIsReportedNotThrown) {
  support::TempDir dir;
  std::string error;
  EXPECT_EQ(sha256OfFile(dir.path() / "absent", &error), std::nullopt);
  EXPECT_NE(error.find("absent"), std::string::npos) << error;
}

}  // namespace
}  // namespace quorvel
