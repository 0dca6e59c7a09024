/*
 * Keeps loaded recognizers in a map keyed by the model files' identity on disk and the endpoint
 * rules, and counts the sessions that hold each one. take finds or loads a recognizer and lends it
 * through a shared_ptr whose deleter only calls giveBack; the map's entry still owns the
 * recognizer. giveBack frees it, or marks it idle with a deadline. expireLoop waits for that
 * deadline on a thread started when the first recognizer is kept. Recognizers are moved out under
 * lock_ and destroyed by release after the lock is let go.
 */
#include "caption_engine/runtime/sherpa/sherpa_recognizer_pool.h"

#include <malloc.h>

#include <sstream>
#include <system_error>
#include <utility>

#include "caption_engine/runtime/sherpa/sherpa_proof_cache.h"

namespace quorvel::speech {

namespace {

// What makes two recognizers the same: the model's files as they are on disk, and the rules.
std::optional<std::string> recognizerKey(const SherpaModel& model,
                                         const SherpaEndpointRules& rules) {
  auto identity = sherpaFilesIdentity(model.files());
  if (!identity) return std::nullopt;
  std::ostringstream key;
  key << *identity << "rules " << rules.silenceOnly << ' ' << rules.afterSpeech << ' '
      << rules.longestSpeech;
  return key.str();
}

}  // namespace

std::shared_ptr<SherpaRecognizerPool> SherpaRecognizerPool::make(Clock::duration keep) {
  return std::shared_ptr<SherpaRecognizerPool>(new SherpaRecognizerPool(keep));
}

SherpaRecognizerPool::SherpaRecognizerPool(Clock::duration keep) : keep_(keep) {}

SherpaRecognizerPool::~SherpaRecognizerPool() {
  // Every lent recognizer holds the pool: only idle ones are left.
  std::vector<std::unique_ptr<SherpaRecognizer>> idle;
  std::thread expirer;
  {
    CaptionMutexLock lock(lock_);
    ending_ = true;
    takeIdle(idle, nullptr);
    // The thread is moved out so it can be joined after lock_ is let go: expireLoop needs lock_ to
    // see ending_ and return.
    expirer = std::move(expirer_);
  }
  changed_.notify_all();
  if (expirer.joinable()) expirer.join();
  release(std::move(idle));
}

std::shared_ptr<const SherpaRecognizer> SherpaRecognizerPool::take(const SherpaLibrary& library,
                                                                   const SherpaModel& model,
                                                                   const SherpaEndpointRules& rules,
                                                                   const std::string& locale) {
  const std::optional<std::string> key = recognizerKey(model, rules);
  // Files that cannot be identified are not shared.
  if (!key) return std::make_shared<const SherpaRecognizer>(library, model, rules, locale);
  // Held for the whole take, lookup included. A second take of the same model waits here until the
  // first has added its entry, then finds it instead of loading again.
  CaptionMutexLock loading(loading_);
  std::vector<std::unique_ptr<SherpaRecognizer>> idle;
  {
    CaptionMutexLock lock(lock_);
    if (auto it = entries_.find(*key); it != entries_.end()) {
      ++it->second.users;
      return lend(*key, it->second.recognizer.get());
    }
    // Another model: the kept recognizers go before the new one loads.
    takeIdle(idle, nullptr);
  }
  changed_.notify_all();
  release(std::move(idle));
  // Loading happens outside lock_, so giveBack and loaded() are not held up. If the constructor
  // throws, no entry exists, and both guards release their locks.
  auto loaded = std::make_unique<SherpaRecognizer>(library, model, rules, locale);
  const SherpaRecognizer* lent = loaded.get();
  {
    CaptionMutexLock lock(lock_);
    Entry& entry = entries_[*key];
    entry.recognizer = std::move(loaded);
    entry.users = 1;
  }
  return lend(*key, lent);
}

std::shared_ptr<const SherpaRecognizer> SherpaRecognizerPool::lend(const std::string& key,
                                                                   const SherpaRecognizer* r) {
  // The deleter frees nothing. It gives the recognizer back, and because it holds the pool, it
  // keeps the pool alive until then. Each take gets its own pointer and one user.
  return std::shared_ptr<const SherpaRecognizer>(
      r, [pool = shared_from_this(), key](const SherpaRecognizer*) { pool->giveBack(key); });
}

void SherpaRecognizerPool::giveBack(const std::string& key) {
  std::vector<std::unique_ptr<SherpaRecognizer>> freed;
  {
    CaptionMutexLock lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end() || --it->second.users > 0) return;
    // With a keep of zero or less, or while the pool is ending, the last user frees the recognizer
    // at once.
    if (keep_ <= Clock::duration::zero() || ending_) {
      freed.push_back(std::move(it->second.recognizer));
      entries_.erase(it);
    } else {
      // With the default 60 s, a recognizer given back at t is freed at t + 60 s, unless a take of
      // the same key first makes users 1 again.
      it->second.until = Clock::now() + keep_;
      takeIdle(freed, &key);  // one idle recognizer is kept at most
      if (!expirer_.joinable()) {
        try {
          expirer_ = std::thread([this] { expireLoop(); });
        } catch (const std::system_error&) {
          // Without a thread to free it in time, it is not kept.
          freed.push_back(std::move(it->second.recognizer));
          entries_.erase(it);
        }
      }
    }
  }
  changed_.notify_all();
  release(std::move(freed));
}

void SherpaRecognizerPool::takeIdle(std::vector<std::unique_ptr<SherpaRecognizer>>& out,
                                    const std::string* except) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.users == 0 && !(except && it->first == *except)) {
      out.push_back(std::move(it->second.recognizer));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SherpaRecognizerPool::loaded() const {
  CaptionMutexLock lock(lock_);
  return entries_.size();
}

bool SherpaRecognizerPool::waitUntilEmpty(Clock::duration limit) const {
  CaptionMutexLock lock(lock_);
  // Each place that removes entries notifies changed_ afterwards, so the wait ends when the map
  // empties, or at the limit with false.
  return lock_.waitUntil(changed_, Clock::now() + limit,
                         [this]() CAPTION_NO_THREAD_SAFETY_ANALYSIS { return entries_.empty(); });
}

void SherpaRecognizerPool::expireLoop() {
  CaptionMutexLock lock(lock_);
  while (!ending_) {
    auto next = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Picks the idle entry due first; entries in use are passed over whatever their deadline.
      if (it->second.users == 0 && (next == entries_.end() || it->second.until < next->second.until))
        next = it;
    }
    if (next == entries_.end()) {
      lock_.wait(changed_);
      continue;
    }
    if (Clock::now() < next->second.until) {
      // Wakes at the deadline or on any change, then scans again, since the entry may have been
      // taken back meanwhile.
      lock_.waitUntil(changed_, next->second.until);
      continue;
    }
    std::vector<std::unique_ptr<SherpaRecognizer>> expired;
    expired.push_back(std::move(next->second.recognizer));
    entries_.erase(next);
    // Destroying a model and trimming the heap are slow, so lock_ is let go for them; the scan
    // starts over once it is taken back.
    lock.unlock();
    release(std::move(expired));
    changed_.notify_all();
    lock.lock();
  }
}

void SherpaRecognizerPool::release(std::vector<std::unique_ptr<SherpaRecognizer>> recognizers) {
  if (recognizers.empty()) return;
  recognizers.clear();
  // The model was allocated on session threads, whose allocator pools keep what was freed: without
  // handing it back, an idle helper would stay a model's worth of memory larger.
  malloc_trim(0);
}

}  // namespace quorvel::speech
