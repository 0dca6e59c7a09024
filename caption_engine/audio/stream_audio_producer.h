// The producer for a stream source: raw interleaved PCM read from an open descriptor (a pipe,
// standard input) as it arrives, handed on in buffers of at most a tenth of a second. It is live
// audio: nothing paces or holds it back, and a buffer goes out as soon as its bytes are there
// (what a pipe gives at once, never waiting to fill a buffer). It ends when the writer closes the
// descriptor, or when reading it fails (which is logged), like a file read to its end. A frame cut
// off by the end is dropped.
//
// Threads: start, stop and setOnEnded may be called from any thread; they touch only the feed
// handle, under the producer's lock. onBuffer, log and onEnded run on the producer's own feed
// thread, one call at a time, never under the lock. stop does not wait for the feed: it wakes a
// read that waits for bytes at once, and the feed delivers nothing after it has seen the stop.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "caption_engine/audio/caption_audio_platform.h"
#include "caption_engine/base/audio_format.h"
#include "caption_engine/base/caption_audio_source.h"
#include "caption_engine/base/caption_mutex.h"

namespace quorvel {

class StreamAudioProducer final : public CaptionAudioProducer {
 public:
  // Throws CaptionAudioError when the descriptor is not open for reading or the format is not
  // one of 16-bit, 32-bit integer or float samples, at 8 to 192 kHz, with 1 to 8 channels.
  StreamAudioProducer(int fd, AudioFormat format, std::string name);
  ~StreamAudioProducer() override;

  // The buffers' format for a stream of this format: interleaved samples as they come.
  static AudioFormat audioFormat(const CaptionAudioSource::StreamFormat& format);

  std::string name() const override { return name_; }
  void start(OnBuffer onBuffer, OnPath onPath, Log log) override;
  void stop() override;
  void setOnEnded(OnEnded onEnded) override;

 private:
  struct Wake;
  static void feed(std::stop_token stop, int fd, AudioFormat format, const Wake& wake,
                   const OnBuffer& onBuffer, const Log& log, const OnEnded& onEnded);

  const int fd_;
  const AudioFormat format_;
  const std::string name_;
  std::shared_ptr<Wake> wake_;  // wakes the feed out of its wait for bytes
  CaptionMutex lock_;
  std::jthread task_ CAPTION_GUARDED_BY(lock_);
  bool stopped_ CAPTION_GUARDED_BY(lock_) = false;
  OnEnded onEnded_ CAPTION_GUARDED_BY(lock_);  // moves to the feed at start
};

}  // namespace quorvel
