/*
 * Reads raw interleaved PCM from a descriptor on its own feed thread and hands it on as buffers.
 * The constructor checks the descriptor and the format and creates the wake eventfd. start moves
 * the callbacks and a shared handle to the Wake into a jthread that runs feed, so the feed never
 * touches the producer object itself. stop and the destructor request a stop and signal the
 * eventfd, which ends feed's poll at once. feed then logs how much audio it delivered, and calls
 * onEnded only when the stream ended by itself.
 */
#include "caption_engine/audio/stream_audio_producer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "caption_engine/audio/caption_audio_error.h"
#include "caption_engine/base/pcm_buffer.h"

namespace quorvel {

// An eventfd the feed waits on beside the stream, so that a stop ends a wait for bytes at once.
struct StreamAudioProducer::Wake {
  int fd = -1;
  // Nonblocking, so signal never blocks. If eventfd fails, fd stays -1, and the producer's
  // constructor turns that into an error.
  Wake() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  void signal() const {
    const uint64_t one = 1;
    // The result is ignored. The feed only polls the eventfd for readability and never reads the
    // count, so once any write succeeds the fd stays readable for good.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
};

namespace {

// These bounds are the limits the constructor documents. float64, like any other sample type, is
// refused.
bool supportedFormat(const AudioFormat& f) {
  const bool sample = f.sampleType == SampleType::int16 || f.sampleType == SampleType::int32 ||
                      f.sampleType == SampleType::float32;
  return sample && f.sampleRate >= 8000 && f.sampleRate <= 192000 && f.channels >= 1 &&
         f.channels <= 8;
}

}  // namespace

// Any sample other than int16 or int32 maps to float32. A channel count of zero or below becomes
// 0, which the constructor then refuses. Example: {int32, 48000, 2} gives interleaved int32 at 48
// kHz in two channels.
AudioFormat StreamAudioProducer::audioFormat(const CaptionAudioSource::StreamFormat& format) {
  using Sample = CaptionAudioSource::StreamFormat::Sample;
  AudioFormat f;
  f.sampleType = format.sample == Sample::int16   ? SampleType::int16
                 : format.sample == Sample::int32 ? SampleType::int32
                                                  : SampleType::float32;
  f.sampleRate = format.sampleRate;
  f.channels = format.channels > 0 ? static_cast<uint32_t>(format.channels) : 0;
  f.interleaved = true;
  return f;
}

StreamAudioProducer::StreamAudioProducer(int fd, AudioFormat format, std::string name)
    : fd_(fd), format_(format), name_(std::move(name)), wake_(std::make_shared<Wake>()) {
  // A negative fd skips fcntl, and F_GETFL fails on a descriptor that is not open. A write-only
  // descriptor cannot be read either, so all three cases throw.
  const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) {
    throw CaptionAudioError("caption source stream " + name_ + " is not open for reading",
                            {{"stream", name_}});
  }
  // Checked here so that feed can count on a nonzero frame size and a positive rate.
  if (!supportedFormat(format_) || !format_.interleaved) {
    throw CaptionAudioError("caption source stream " + name_ + " has a format the engine cannot read (" +
                                format_.description() + ")",
                            {{"stream", name_}});
  }
  // Without its eventfd, a producer could not be woken out of a wait for bytes, so it is refused.
  if (wake_->fd < 0) {
    throw CaptionAudioError("cannot watch caption source stream " + name_ + ": " +
                                std::strerror(errno),
                            {{"stream", name_}});
  }
}

StreamAudioProducer::~StreamAudioProducer() {
  // The thread is moved out under the lock and handled after the lock is released. The join that
  // task's destructor performs at the end of this scope then runs without the producer's lock
  // held.
  std::jthread task;
  {
    CaptionMutexLock guard(lock_);
    task = std::move(task_);
  }
  // Either never started or already moved out, so there is nothing to stop.
  if (!task.joinable()) return;
  task.request_stop();
  // The signal wakes a feed blocked in poll. Unless the thread is detached below, task's
  // destructor then joins it on the way out.
  wake_->signal();
  // The feed owns what it uses: the producer may go away on the feed's own thread (from inside
  // onBuffer), where joining would wait for itself.
  if (task.get_id() == std::this_thread::get_id()) task.detach();
}

void StreamAudioProducer::start(OnBuffer onBuffer, OnPath, Log log) {
  CaptionMutexLock guard(lock_);
  // A second start, or a start after stop, does nothing, so a producer runs at most once.
  if (stopped_ || task_.joinable()) return;
  // The lambda captures the fd, the format and a shared Wake, so the feed keeps working if the
  // producer is destroyed and the thread detached. onEnded_ is moved in here, so a setOnEnded
  // after start does not reach this feed.
  task_ = std::jthread([fd = fd_, format = format_, wake = wake_, onBuffer = std::move(onBuffer),
                        log = std::move(log),
                        onEnded = std::move(onEnded_)](std::stop_token stop) {
    feed(stop, fd, format, *wake, onBuffer, log, onEnded);
  });
}

void StreamAudioProducer::setOnEnded(OnEnded onEnded) {
  CaptionMutexLock guard(lock_);
  onEnded_ = std::move(onEnded);
}

void StreamAudioProducer::stop() {
  std::stop_source source;
  bool running = false;
  {
    CaptionMutexLock guard(lock_);
    // Set even when the feed was never started, so a later start does nothing.
    stopped_ = true;
    if (task_.joinable()) {
      // The stop source is taken under the lock and used after it is released. stop never calls
      // out while holding the lock and never joins.
      source = task_.get_stop_source();
      running = true;
    }
  }
  if (running) {
    source.request_stop();
    wake_->signal();
  }
}

void StreamAudioProducer::feed(std::stop_token stop, int fd, AudioFormat format, const Wake& wake,
                               const OnBuffer& onBuffer, const Log& log, const OnEnded& onEnded) {
  // Example: int16 stereo at 48 kHz gives 4-byte frames and chunkFrames 4800. pending is then
  // 19,200 bytes, so one read takes at most a tenth of a second.
  const size_t frameBytes = bytesPerSample(format.sampleType) * format.channels;
  const uint32_t chunkFrames = std::max<uint32_t>(1, static_cast<uint32_t>(format.sampleRate * 0.1));
  std::vector<uint8_t> pending(frameBytes * chunkFrames);
  size_t have = 0;  // bytes in pending: always less than one frame between buffers
  uint64_t framesFed = 0;
  std::string failure;

  while (!stop.stop_requested()) {
    // Waits with no timeout on both the stream and the wake eventfd. A wait cut short by a signal
    // (EINTR) just starts again.
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      break;
    }
    // The wake is checked before the stream, so a stop wins even when bytes are waiting.
    if (stop.stop_requested() || (watched[1].revents & POLLIN)) break;
    // POLLNVAL means fd is not an open descriptor. POLLHUP and POLLERR fall through to read, which
    // returns the remaining bytes, 0 at the end, or an error.
    if (watched[0].revents & POLLNVAL) {
      failure = "the descriptor was closed";
      break;
    }
    // Reads only into the space after the partial frame kept from last time. Since have is below
    // one frame, there is always space left.
    const ssize_t n = ::read(fd, pending.data() + have, pending.size() - have);
    if (n < 0) {
      // EAGAIN covers a nonblocking descriptor that poll reported ready but that had no data after
      // all.
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) break;  // the writer closed it
    have += static_cast<size_t>(n);
    // Example: with 4-byte frames and have at 4802, 1200 frames go out and 2 bytes move to the
    // front for the next read.
    const size_t frames = have / frameBytes;
    if (frames == 0) continue;
    // The buffer holds exactly the whole frames read so far, however few, so audio goes out as
    // soon as one frame is there.
    PcmBuffer buffer(format, static_cast<uint32_t>(frames));
    std::memcpy(buffer.planeData(0), pending.data(), frames * frameBytes);
    buffer.setFrameLength(static_cast<uint32_t>(frames));
    const size_t rest = have - frames * frameBytes;
    std::memmove(pending.data(), pending.data() + frames * frameBytes, rest);
    have = rest;
    // Checked again after the read and copy, so nothing is delivered once a stop has been seen,
    // even one that came during the read.
    if (stop.stop_requested()) break;
    if (onBuffer) onBuffer(buffer);
    framesFed += frames;
  }

  // Counts only delivered frames. A partial frame left in pending at the end is neither delivered
  // nor counted.
  const double seconds = static_cast<double>(framesFed) / format.sampleRate;
  char line[160];
  if (failure.empty()) {
    std::snprintf(line, sizeof line, "[captions] stream source ended after %.1fs of audio",
                  seconds);
  } else {
    std::snprintf(line, sizeof line,
                  "[captions] stream source could not be read after %.1fs of audio: %s", seconds,
                  failure.c_str());
  }
  if (log) log(line);
  // onEnded gets the delivered audio in milliseconds, and only when the stream ended or failed by
  // itself. Example: 24000 frames at 16 kHz give 1.5 s, so it is called with 1500.
  if (onEnded && !stop.stop_requested()) onEnded(std::llround(seconds * 1000.0));
}

}  // namespace quorvel
