/*
 * Mixes a buffer of any of the four sample types down to mono, and cuts mono float samples into
 * fixed-size buffers. mixDown picks the input type from the format at run time. average converts
 * each channel's sample, read at channelData(c)[f * stride], to the output type and averages the
 * channels frame by frame.
 */
#include "caption_engine/base/pcm_mono.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace quorvel {

namespace {

template <class In>
int16_t toInt16(In v) {
  if constexpr (std::is_same_v<In, int16_t>) {
    return v;
  } else if constexpr (std::is_same_v<In, int32_t>) {
    // Keeps the top 16 bits: 0x12345678 becomes 0x1234.
    return static_cast<int16_t>(v >> 16);
  } else {
    if (std::isnan(v)) return 0;
    // Example: 0.5 gives 16383.5, which rounds to 16384. 2.0 is clipped to 32767, and -1.0 gives
    // -32767, never -32768.
    const double s = std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
    return static_cast<int16_t>(std::lround(s));
  }
}

template <class In>
float toFloat(In v) {
  // Divides by 32768, so -32768 maps to exactly -1 and 32767 to just under 1. The int32 case
  // divides in double before narrowing to float.
  if constexpr (std::is_same_v<In, int16_t>) return static_cast<float>(v) / 32768.0f;
  if constexpr (std::is_same_v<In, int32_t>) return static_cast<float>(v / 2147483648.0);
  return static_cast<float>(v);
}

template <class In, class Out>
void average(const PcmBuffer& buffer, std::vector<Out>& out) {
  const uint32_t frames = buffer.frameLength();
  const uint32_t channels = buffer.format().channels;
  const uint32_t stride = buffer.stride();
  out.resize(frames);
  // With no channels, every frame becomes silence rather than a division by zero.
  if (channels == 0) {
    std::fill(out.begin(), out.end(), Out{});
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    // Sums in double, so adding many channels of 16-bit values cannot overflow.
    double sum = 0;
    for (uint32_t c = 0; c < channels; ++c) {
      const In v = buffer.channelData<In>(c)[f * stride];
      if constexpr (std::is_same_v<Out, int16_t>) {
        sum += toInt16(v);
      } else {
        sum += toFloat(v);
      }
    }
    if constexpr (std::is_same_v<Out, int16_t>) {
      // Rounds to nearest, with halves away from zero. Two channels at 3 and 4 average 3.5, which
      // gives 4.
      out[f] = static_cast<int16_t>(std::lround(sum / channels));
    } else {
      out[f] = static_cast<float>(sum / channels);
    }
  }
}

template <class Out>
void mixDown(const PcmBuffer& buffer, std::vector<Out>& out) {
  switch (buffer.format().sampleType) {
    case SampleType::int16:
      average<int16_t>(buffer, out);
      break;
    case SampleType::int32:
      average<int32_t>(buffer, out);
      break;
    case SampleType::float32:
      average<float>(buffer, out);
      break;
    case SampleType::float64:
      average<double>(buffer, out);
      break;
  }
}

}  // namespace

void mixDownToMono(const PcmBuffer& buffer, std::vector<int16_t>& out) { mixDown(buffer, out); }
void mixDownToMono(const PcmBuffer& buffer, std::vector<float>& out) { mixDown(buffer, out); }

std::vector<PcmBuffer> monoFloatBuffers(const std::vector<float>& samples, double rate,
                                        size_t chunk) {
  AudioFormat f;
  f.sampleType = SampleType::float32;
  f.sampleRate = rate;
  f.channels = 1;
  f.interleaved = true;
  std::vector<PcmBuffer> out;
  // A chunk of 0 would never advance the loop, so it yields no buffers. Example: 250 samples in
  // chunks of 100 give buffers of 100, 100 and 50 frames.
  if (chunk == 0) return out;
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const size_t n = std::min(chunk, samples.size() - at);
    PcmBuffer b(f, static_cast<uint32_t>(n));
    b.setFrameLength(static_cast<uint32_t>(n));
    std::copy(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + n),
              b.channelData<float>(0));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace quorvel
