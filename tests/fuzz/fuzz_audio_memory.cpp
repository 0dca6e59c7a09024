// Audio files, any bytes, decoded from memory by the file decoder to their end (at most a few
// hundred buffers), as a file source would read them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "caption_engine/audio/ffmpeg_audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvel::FfmpegAudioFile;
  quorvel::FfmpegAudioFile::OpenError error;
  auto audio = FfmpegAudioFile::fromMemory(
      std::string_view(reinterpret_cast<const char*>(data), size), "input", error);
  if (!audio) return 0;
  const quorvel::AudioFormat& format = audio->processingFormat();
  if (format.channels == 0 || format.sampleRate <= 0) std::abort();
  quorvel::PcmBuffer buffer(format, 4096);
  for (int reads = 0; reads < 256 && audio->read(buffer); ++reads) {
    if (buffer.frameLength() == 0) break;
    if (buffer.frameLength() > buffer.frameCapacity()) std::abort();
  }
  return 0;
}
