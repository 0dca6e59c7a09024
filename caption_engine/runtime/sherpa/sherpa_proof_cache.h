// Verdicts of model proofs (sherpa_model_proof.h), kept on disk so that a model proven once costs
// nothing on the next start, and a changed file is proven again.
//
// A verdict is recorded under two keys: the files' identity on disk (real path, size,
// modification time, inode), which is checked with a few stat calls, and the SHA-256 digests of
// their contents, which are taken only when the first key is not known. A model copied into the
// store, or touched without a change, is thus known again by its contents, and its new identity
// is recorded for the next time. Both keys include a salt naming the runtime that ran the proof.
//
// The cache is a directory of small files written atomically; a cache that cannot be read or
// written is simply empty.
//
// Threads: one object per lookup, used by one thread; several processes may share the directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::speech {

struct SherpaProofRecord {
  bool proven = false;
  std::string problem;  // why it was refused
};

class SherpaProofCache {
 public:
  SherpaProofCache(std::filesystem::path directory, std::vector<std::filesystem::path> files,
                   std::string salt);

  // $XDG_CACHE_HOME/quorvel/proven-models, or ~/.cache/quorvel/proven-models.
  static std::filesystem::path defaultDirectory();

  // The verdict recorded for the files, if any; may take their digests.
  std::optional<SherpaProofRecord> find();
  // Records a verdict for the files under both keys.
  void record(const SherpaProofRecord& verdict);
  // Whether the last find() had to take the files' digests.
  bool tookDigests() const { return tookDigests_; }

 private:
  std::optional<std::string> identityKey() const;
  std::optional<std::string> contentKey();

  std::filesystem::path directory_;
  std::vector<std::filesystem::path> files_;
  std::string salt_;
  std::optional<std::string> identity_;
  std::optional<std::string> contentKey_;
  bool tookDigests_ = false;
};

// The files' identity on disk (real path, size, modification time, inode and device of each), as
// text; nothing when one of them cannot be found.
std::optional<std::string> sherpaFilesIdentity(const std::vector<std::filesystem::path>& files);

}  // namespace quorvel::speech
