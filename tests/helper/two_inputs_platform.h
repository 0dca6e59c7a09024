// An audio platform with two fixed inputs ("a", and "b" the default) whose producers fail as
// NoCaptionAudio's do: for exercising the helper's dispatcher and bridge without a sound server.
#pragma once

#include <memory>
#include <vector>

#include "caption_engine/audio/no_caption_audio.h"

namespace quorvel::testing {

class TwoInputsPlatform final : public CaptionAudioPlatform {
 public:
  std::vector<CaptionAudioInput> listInputs() override {
    return {{"a", "A", false, CaptionAudioInputKind::builtIn, std::nullopt},
            {"b", "B", true, CaptionAudioInputKind::usb, std::nullopt}};
  }
  std::shared_ptr<CaptionAudioProducer> makeProducer(const CaptionAudioSource& s) override {
    return NoCaptionAudio().makeProducer(s);
  }
};

}  // namespace quorvel::testing
