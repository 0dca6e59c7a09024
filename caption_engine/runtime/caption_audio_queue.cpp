#include "caption_engine/runtime/caption_audio_queue.h"

#include <algorithm>

namespace quorvel {

CaptionAudioQueue::CaptionAudioQueue(WhenFull whenFull, int64_t limitMs,
                                     std::function<Clock::time_point()> clock)
    : whenFull_(whenFull), limitMs_(std::max<int64_t>(limitMs, 0)), clock_(std::move(clock)) {}

bool CaptionAudioQueue::push(Audio audio) {
  const int64_t duration = std::max<int64_t>(audio.endMs - audio.startMs, 0);
  audio.arrivedAt = clock_();
  {
    CaptionMutexLock lock(mutex_);
    if (whenFull_ == WhenFull::wait) {
      mutex_.wait(changed_, [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS {
        return closed_ || queuedBuffers_ == 0 || queuedMs_ + duration <= limitMs_;
      });
    }
    if (closed_) return false;
    lastEndMs_ = std::max(lastEndMs_, audio.endMs);
    if (whenFull_ == WhenFull::skip && skipFrom_) {
      // Skipping until the recognition thread has caught up; then this buffer starts afresh.
      if (queuedBuffers_ > 0) return true;
      endSkip(audio.startMs);
    }
    const bool over = whenFull_ == WhenFull::skip && queuedBuffers_ > 0 &&
                      queuedMs_ + duration > limitMs_;
    items_.emplace_back(std::move(audio));
    queuedMs_ += duration;
    ++queuedBuffers_;
    if (over) {
      // The cut: the quietest buffer among the newest second of audio ends the part that is still
      // recognised (ties go to the newest, which cuts least); what follows it is skipped.
      const auto& newest = std::get<Audio>(items_.back());
      size_t cutAfter = items_.size() - 1;
      double quietest = newest.levelDb.value_or(0.0);
      for (size_t i = items_.size() - 1; i-- > 0;) {
        const Audio* a = std::get_if<Audio>(&items_[i]);
        if (!a || newest.endMs - a->endMs > cutWindowMs) break;
        const double level = a->levelDb.value_or(0.0);
        if (level < quietest) {
          quietest = level;
          cutAfter = i;
        }
      }
      skipFrom_ = std::get<Audio>(items_[cutAfter]).endMs;
      while (items_.size() > cutAfter + 1) {
        const Audio& a = std::get<Audio>(items_.back());
        queuedMs_ -= std::max<int64_t>(a.endMs - a.startMs, 0);
        --queuedBuffers_;
        items_.pop_back();
      }
      items_.emplace_back(BreakMark{});
    }
  }
  changed_.notify_all();
  return true;
}

void CaptionAudioQueue::endSkip(int64_t toMs) {
  items_.emplace_back(SkipMark{*skipFrom_, std::max(toMs, *skipFrom_)});
  skipFrom_.reset();
}

void CaptionAudioQueue::pushBreak(std::optional<int64_t> sourceEndedMs) {
  {
    CaptionMutexLock lock(mutex_);
    if (closed_) return;
    // A skip in progress ends here: the stretch up to the break was not heard.
    if (skipFrom_) endSkip(lastEndMs_);
    // Two equal breaks in a row say no more than one.
    const BreakMark mark{sourceEndedMs};
    if (!items_.empty()) {
      const auto* last = std::get_if<BreakMark>(&items_.back());
      if (last && *last == mark) return;
    }
    items_.emplace_back(mark);
  }
  changed_.notify_all();
}

std::optional<CaptionAudioQueue::Item> CaptionAudioQueue::pop() {
  std::optional<Item> item;
  {
    CaptionMutexLock lock(mutex_);
    mutex_.wait(changed_, [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS {
      return closed_ || interrupted_ || !items_.empty();
    });
    if (interrupted_) {
      interrupted_ = false;
      return Item(Interrupted{});
    }
    if (items_.empty()) return std::nullopt;
    const Audio* front = std::get_if<Audio>(&items_.front());
    if (whenFull_ == WhenFull::skip && front &&
        clock_() - front->arrivedAt > std::chrono::milliseconds(limitMs_)) {
      // Waited too long: skipped up to the next mark (the recognition thread ends the utterance
      // in progress at the skip mark first). While arriving audio is being skipped already, the
      // two stretches are one, told when audio is heard again.
      SkipMark skip{front->startMs, front->startMs};
      while (!items_.empty()) {
        const Audio* a = std::get_if<Audio>(&items_.front());
        if (!a) break;
        skip.toMs = a->endMs;
        queuedMs_ -= std::max<int64_t>(a->endMs - a->startMs, 0);
        --queuedBuffers_;
        items_.pop_front();
      }
      if (skipFrom_ && !items_.empty()) {
        skipFrom_ = std::min(*skipFrom_, skip.fromMs);
        item.emplace(std::move(items_.front()));  // the break of the cut
        items_.pop_front();
      } else {
        if (skipFrom_) {
          skip.fromMs = std::min(*skipFrom_, skip.fromMs);
          skip.toMs = std::max(skip.toMs, lastEndMs_);
          skipFrom_.reset();
        }
        item.emplace(skip);
      }
    } else {
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      if (const Audio* a = std::get_if<Audio>(&*item)) {
        queuedMs_ -= std::max<int64_t>(a->endMs - a->startMs, 0);
        --queuedBuffers_;
      }
    }
  }
  changed_.notify_all();
  return item;
}

void CaptionAudioQueue::interrupt() {
  {
    CaptionMutexLock lock(mutex_);
    interrupted_ = true;
  }
  changed_.notify_all();
}

void CaptionAudioQueue::close() {
  {
    CaptionMutexLock lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

int64_t CaptionAudioQueue::cancel() {
  std::deque<Item> dropped;
  int64_t droppedMs = 0;
  {
    CaptionMutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    droppedMs = queuedMs_ + (skipFrom_ ? std::max<int64_t>(lastEndMs_ - *skipFrom_, 0) : 0);
    skipFrom_.reset();
    queuedMs_ = 0;
    queuedBuffers_ = 0;
  }
  changed_.notify_all();
  return droppedMs;
}

int64_t CaptionAudioQueue::queuedMs() const {
  CaptionMutexLock lock(mutex_);
  return queuedMs_;
}

}  // namespace quorvel
