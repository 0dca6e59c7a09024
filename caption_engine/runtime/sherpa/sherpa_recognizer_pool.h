// Loaded neural recognizers shared between sessions: two sessions on the same model with the same
// endpoint rules (the two sides of a call) decode with one recognizer, each with its own stream,
// so the model is loaded and held in memory once. A recognizer stays loaded while a session holds
// it; when the last one lets it go it is kept for a while, so that a session started soon after on
// the same model does not load it again, and then freed, so that a helper left idle falls back to
// its small size. One idle recognizer is kept at most, and kept ones are freed before another
// model loads. A recognizer is shared only while its model's files are unchanged on disk.
//
// Threads: any thread may take, and let go of what it took. Loads happen one at a time. Freeing
// a recognizer whose time is up happens on a thread of the pool's own, which ends with the pool
// (it never calls out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/runtime/sherpa/sherpa_recognizer.h"

namespace quorvel::speech {

class SherpaRecognizerPool : public std::enable_shared_from_this<SherpaRecognizerPool> {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a recognizer whose last session has ended waits, loaded, for the next one.
  static constexpr std::chrono::milliseconds kKeepFor{60'000};

  // keep: how long an idle recognizer is kept (0: freed when its last session lets it go).
  static std::shared_ptr<SherpaRecognizerPool> make(Clock::duration keep = kKeepFor);
  ~SherpaRecognizerPool();
  SherpaRecognizerPool(const SherpaRecognizerPool&) = delete;
  SherpaRecognizerPool& operator=(const SherpaRecognizerPool&) = delete;

  // A recognizer of the model with these rules: the one loaded already from the same, unchanged
  // files with the same rules, else a newly loaded one. It stays loaded while the pointer (or a
  // copy of it) lives, and keeps the pool alive as long. Throws SpeechServiceError when the model
  // cannot be loaded (the locale names it in the message).
  std::shared_ptr<const SherpaRecognizer> take(const SherpaLibrary& library,
                                               const SherpaModel& model,
                                               const SherpaEndpointRules& rules,
                                               const std::string& locale)
      CAPTION_EXCLUDES(loading_, lock_);

  // Recognizers loaded now, in use or kept (for diagnostics and tests).
  size_t loaded() const CAPTION_EXCLUDES(lock_);
  // Waits until no recognizer is loaded, for at most `limit`; false if one still is.
  bool waitUntilEmpty(Clock::duration limit) const CAPTION_EXCLUDES(lock_);

 private:
  explicit SherpaRecognizerPool(Clock::duration keep);

  struct Entry {
    std::unique_ptr<SherpaRecognizer> recognizer;
    int users = 0;
    Clock::time_point until;  // when it is freed, once users is 0
  };
  using Entries = std::map<std::string, Entry>;

  std::shared_ptr<const SherpaRecognizer> lend(const std::string& key, const SherpaRecognizer* r);
  void giveBack(const std::string& key) CAPTION_EXCLUDES(lock_);
  // Moves the idle recognizers other than `except` out, to be freed after the lock.
  void takeIdle(std::vector<std::unique_ptr<SherpaRecognizer>>& out, const std::string* except)
      CAPTION_REQUIRES(lock_);
  void expireLoop() CAPTION_EXCLUDES(lock_);
  // Frees recognizers and hands what the allocator then holds unused back to the system.
  static void release(std::vector<std::unique_ptr<SherpaRecognizer>> recognizers);

  const Clock::duration keep_;
  // Held while a recognizer loads, so that two sessions starting together load it once.
  CaptionMutex loading_;
  mutable CaptionMutex lock_;
  mutable std::condition_variable changed_;
  Entries entries_ CAPTION_GUARDED_BY(lock_);
  bool ending_ CAPTION_GUARDED_BY(lock_) = false;
  // Started with the first recognizer kept.
  std::thread expirer_ CAPTION_GUARDED_BY(lock_);
};

}  // namespace quorvel::speech
