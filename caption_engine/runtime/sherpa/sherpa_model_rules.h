// What each streaming model type is run with, checked against a model file before it is loaded:
// the metadata keys the type reads, each a number (or a comma-separated list of numbers) within
// a sane range, and a graph with the inputs and outputs the recognizer feeds and reads by
// position. The recognizer trusts all of these: a key it cannot parse ends the process, a chunk
// shift of 0 never advances, a huge layer count allocates gigabytes, and a missing output is read
// past the end of a list.
//
// Threads: plain functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "caption_engine/runtime/sherpa/onnx_model_info.h"

namespace quorvel::speech {

// The feature vectors the recognizer computes: 80 log-mel values a frame.
inline constexpr int64_t kSherpaFeatureDim = 80;

// The model types a streaming encoder (or single CTC model) may be.
enum class SherpaEncoderType { lstm, conformer, zipformer, zipformer2, nemoCtc, zipformer2Ctc };

// The type named by a transducer encoder's model_type, if it is a streaming one we run.
std::optional<SherpaEncoderType> sherpaTransducerType(const std::string& modelType);

// What is wrong with the encoder (or CTC model) file for its type, or nothing. `file` names it
// in the message; `tokens` is the size of tokens.txt.
std::optional<std::string> checkSherpaEncoder(SherpaEncoderType type, const std::string& file,
                                              const OnnxModelInfo& info, int tokens);
// The same for a transducer's decoder and joiner.
std::optional<std::string> checkSherpaDecoder(const std::string& file, const OnnxModelInfo& info,
                                              int tokens);
std::optional<std::string> checkSherpaJoiner(const std::string& file, const OnnxModelInfo& info,
                                             int tokens);

}  // namespace quorvel::speech
