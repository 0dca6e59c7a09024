// One channel of a buffer in any sample format, as a recognizer takes its audio: the channels
// averaged, each sample converted to 16-bit (full scale) or to float in [-1, 1]. Float samples
// beyond full scale are clipped on the way to 16 bits, and a NaN becomes silence. And the other
// way: one channel of float samples cut into buffers, as a session feeds them.
#pragma once

#include <cstdint>
#include <vector>

#include "caption_engine/base/pcm_buffer.h"

namespace quorvel {

// Replaces the contents of `out` with the buffer's frames.
void mixDownToMono(const PcmBuffer& buffer, std::vector<int16_t>& out);
void mixDownToMono(const PcmBuffer& buffer, std::vector<float>& out);

// The samples as mono float32 buffers (interleaved) of `chunk` frames at `rate`, the last one
// shorter when the samples do not fill it.
std::vector<PcmBuffer> monoFloatBuffers(const std::vector<float>& samples, double rate,
                                        size_t chunk);

}  // namespace quorvel
