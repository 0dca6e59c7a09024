// Raw PCM read from a pipe as it arrives: every whole frame delivered in order whatever the
// writes cut it into, buffers going out as bytes come, the end when the writer closes, and a stop
// that does not wait for a writer.
#include "caption_engine/audio/stream_audio_producer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "caption_engine/audio/caption_audio_error.h"
#include "tests/audio/audio_test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

AudioFormat rawFormat(SampleType type, double rate, uint32_t channels) {
  AudioFormat f;
  f.sampleType = type;
  f.sampleRate = rate;
  f.channels = channels;
  f.interleaved = true;
  return f;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  bool put(const void* data, size_t size) const {
    return ::write(write, data, size) == static_cast<ssize_t>(size);
  }
};

TEST(StreamAudioProducer, DeliversEveryWholeFrameInOrderAndEndsWithTheWriter) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  // Stereo 16-bit at 16 kHz: a frame is 4 bytes; the left channel counts up, the right down.
  std::vector<int16_t> samples;
  for (int i = 0; i < 16000; ++i) {
    samples.push_back(static_cast<int16_t>(i % 30000));
    samples.push_back(static_cast<int16_t>(-(i % 30000)));
  }
  // The recorder outlives the producer, whose end waits for the feed that calls it.
  Recorder recorder;
  std::atomic<int64_t> endedMs{-1};
  StreamAudioProducer producer(pipe.read, rawFormat(SampleType::int16, 16000, 2), "a pipe");
  EXPECT_EQ(producer.name(), "a pipe");
  producer.setOnEnded([&](int64_t ms) { endedMs = ms; });
  producer.start(recorder.onBuffer(), recorder.onPath(), recorder.log());

  // Writes that cut frames, and samples, in two; then three bytes of a frame the end cuts off.
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  const size_t total = samples.size() * sizeof(int16_t);
  size_t at = 0;
  for (size_t step : {1u, 3u, 4001u, 7u, 64000u - 4012u}) {
    ASSERT_TRUE(pipe.put(bytes + at, step));
    at += step;
  }
  ASSERT_EQ(at, total);
  // What a write gives goes out without waiting to fill a tenth of a second.
  ASSERT_TRUE(recorder.waitForFrames(16000));
  ASSERT_TRUE(pipe.put(bytes, 3));
  pipe.closeWrite();
  ASSERT_TRUE(recorder.waitForLogContaining("stream source ended after 1.0s"));
  ASSERT_TRUE(recorder.waitUntil([&] { return endedMs.load() >= 0; }));
  EXPECT_EQ(endedMs.load(), 1000);

  std::vector<double> left = recorder.channel(0);
  std::vector<double> right = recorder.channel(1);
  ASSERT_EQ(left.size(), 16000u);
  ASSERT_EQ(right.size(), 16000u);
  for (size_t i = 0; i < left.size(); ++i) {
    ASSERT_EQ(left[i], samples[2 * i] / 32768.0) << i;
    ASSERT_EQ(right[i], samples[2 * i + 1] / 32768.0) << i;
  }
  for (const auto& d : recorder.deliveries()) {
    EXPECT_LE(d.buffer.frameLength(), 1600u);  // at most a tenth of a second
    EXPECT_TRUE(d.buffer.format().interleaved);
  }
}

TEST(StreamAudioProducer, AStopEndsAWaitForBytesAtOnceAndIsNoEnd) {
  Pipe pipe;
  // The stop does not wait for the feed; the recorder outlives the producer, whose end does.
  Recorder recorder;
  std::atomic<bool> ended{false};
  StreamAudioProducer producer(pipe.read, rawFormat(SampleType::float32, 48000, 1), "a pipe");
  producer.setOnEnded([&](int64_t) { ended = true; });
  producer.start(recorder.onBuffer(), recorder.onPath(), recorder.log());
  const std::vector<float> tenth(4800, 0.25f);
  ASSERT_TRUE(pipe.put(tenth.data(), tenth.size() * sizeof(float)));
  ASSERT_TRUE(recorder.waitForFrames(4800));
  // The writer holds the pipe open and writes nothing more: the stop must not wait for it.
  producer.stop();
  ASSERT_TRUE(recorder.waitForLogContaining("stream source ended", 2s));
  EXPECT_FALSE(ended.load());
  ASSERT_TRUE(pipe.put(tenth.data(), tenth.size() * sizeof(float)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.deliveryCount(), 1u) << "nothing is delivered after the stop";
}

TEST(StreamAudioProducer, RefusesADescriptorItCannotReadAndFormatsItCannotTake) {
  Pipe pipe;
  EXPECT_THROW(StreamAudioProducer(pipe.write, rawFormat(SampleType::int16, 16000, 1), "w"),
               CaptionAudioError);
  EXPECT_THROW(StreamAudioProducer(-1, rawFormat(SampleType::int16, 16000, 1), "none"),
               CaptionAudioError);
  for (const AudioFormat& f :
       {rawFormat(SampleType::float64, 16000, 1), rawFormat(SampleType::int16, 4000, 1),
        rawFormat(SampleType::int16, 16000, 0), rawFormat(SampleType::int16, 16000, 9)}) {
    SCOPED_TRACE(f.description());
    EXPECT_THROW(StreamAudioProducer(pipe.read, f, "r"), CaptionAudioError);
  }
}

}  // namespace
}  // namespace quorvel
