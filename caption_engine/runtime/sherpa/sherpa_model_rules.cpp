/*
 * Checks a streaming model's ONNX files against the shape the recognizer expects for their type,
 * before anything is loaded. Each type has a fixed table of metadata keys with allowed ranges.
 * parseValues reads those keys into a Values, and later checks read from that Values: cross-key
 * agreement, an estimate of the encoder state size, the graph's input and output counts, then
 * feature and vocabulary widths. Every check returns the first problem as a message naming the
 * file, or nothing. Each later check relies on the earlier ones having passed, so keep the order
 * when adding steps.
 */
#include "caption_engine/runtime/sherpa/sherpa_model_rules.h"

#include <algorithm>
#include <map>
#include <vector>

namespace quorvel::speech {

namespace {

// Bounds far above any published streaming model and far below what exhausts a machine.
constexpr long kMostLayers = 64;        // per encoder stack
// Also the most entries parseList accepts, so a list-valued key names at most 16 stacks.
constexpr long kMostStacks = 16;        // entries of a list-valued key
constexpr long kLargestDim = 8192;      // model and state widths
constexpr long kLongestChunk = 4096;    // feature frames in a chunk, and left contexts
constexpr long kLargestKernel = 1024;   // convolution kernels
constexpr long kMostHeads = 256;        // attention heads
constexpr long kLargestHeadDim = 1024;  // per attention head
constexpr long kLargestVocabulary = 1'000'000;
constexpr long kLongestContext = 16;  // a decoder's context, in tokens
constexpr long kLargestSubsampling = 64;
// The encoder's state, as the recognizer allocates it before the first chunk: 64 Mi values
// (256 MB of floats) is some hundred times what published models hold.
constexpr double kLargestStateValues = double(1 << 26);

// One metadata key a type reads: list selects comma-separated parsing, and min and max bound every
// number in it, inclusive.
struct KeyRule {
  const char* key;
  bool list;
  long min;
  long max;
};

// The tables are built once, on the first call. zipformer2Ctc has no table of its own and is
// redirected below; every other enumerator has an entry, so at() finds one.
const std::vector<KeyRule>& keyRules(SherpaEncoderType type) {
  static const std::map<SherpaEncoderType, std::vector<KeyRule>> rules = {
      {SherpaEncoderType::lstm,
       {{"num_encoder_layers", false, 1, kMostLayers},
        {"T", false, 1, kLongestChunk},
        {"decode_chunk_len", false, 1, kLongestChunk},
        {"rnn_hidden_size", false, 1, kLargestDim},
        {"d_model", false, 1, kLargestDim}}},
      {SherpaEncoderType::conformer,
       {{"num_encoder_layers", false, 1, kMostLayers},
        {"T", false, 1, kLongestChunk},
        {"decode_chunk_len", false, 1, kLongestChunk},
        {"left_context", false, 0, kLongestChunk},
        {"encoder_dim", false, 1, kLargestDim},
        {"pad_length", false, 0, kLongestChunk},
        {"cnn_module_kernel", false, 1, kLargestKernel}}},
      {SherpaEncoderType::zipformer,
       {{"encoder_dims", true, 1, kLargestDim},
        {"attention_dims", true, 1, kLargestDim},
        {"num_encoder_layers", true, 1, kMostLayers},
        {"cnn_module_kernels", true, 1, kLargestKernel},
        {"left_context_len", true, 0, kLongestChunk},
        {"T", false, 1, kLongestChunk},
        {"decode_chunk_len", false, 1, kLongestChunk}}},
      {SherpaEncoderType::zipformer2,
       {{"encoder_dims", true, 1, kLargestDim},
        {"query_head_dims", true, 1, kLargestHeadDim},
        {"value_head_dims", true, 1, kLargestHeadDim},
        {"num_heads", true, 1, kMostHeads},
        {"num_encoder_layers", true, 1, kMostLayers},
        {"cnn_module_kernels", true, 1, kLargestKernel},
        {"left_context_len", true, 0, kLongestChunk},
        {"T", false, 1, kLongestChunk},
        {"decode_chunk_len", false, 1, kLongestChunk}}},
      {SherpaEncoderType::nemoCtc,
       {{"window_size", false, 1, kLongestChunk},
        {"chunk_shift", false, 1, kLongestChunk},
        {"subsampling_factor", false, 1, kLargestSubsampling},
        {"vocab_size", false, 1, kLargestVocabulary},
        {"cache_last_channel_dim1", false, 1, kLargestDim},
        {"cache_last_channel_dim2", false, 1, kLargestDim},
        {"cache_last_channel_dim3", false, 1, kLargestDim},
        {"cache_last_time_dim1", false, 1, kLargestDim},
        {"cache_last_time_dim2", false, 1, kLargestDim},
        {"cache_last_time_dim3", false, 1, kLargestDim}}},
  };
  // A zipformer2 CTC model reads the keys of a zipformer2 encoder.
  return rules.at(type == SherpaEncoderType::zipformer2Ctc ? SherpaEncoderType::zipformer2 : type);
}

const char* describe(SherpaEncoderType type) {
  switch (type) {
    case SherpaEncoderType::lstm:
      return "a streaming lstm encoder";
    case SherpaEncoderType::conformer:
      return "a streaming conformer encoder";
    case SherpaEncoderType::zipformer:
      return "a streaming zipformer encoder";
    case SherpaEncoderType::zipformer2:
      return "a streaming zipformer2 encoder";
    case SherpaEncoderType::nemoCtc:
      return "a streaming NeMo CTC model";
    case SherpaEncoderType::zipformer2Ctc:
      return "a streaming zipformer2 CTC model";
  }
  // Reached only for a value outside the listed enumerators.
  return "a streaming model";
}

// A whole number written in digits only, of at most nine of them.
std::optional<long> parseNumber(const std::string& text) {
  // Nine digits keep v at most 999,999,999, which fits even a 32-bit long. Signs, spaces and
  // decimals are refused: "+5" and "1.0" give nothing, while "0012" gives 12.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Splits at each comma and parses each piece with parseNumber. An empty piece fails, so "", "1,,2"
// and a trailing comma are all refused. Example: "2,4,3" gives {2, 4, 3}.
std::optional<std::vector<long>> parseList(const std::string& text) {
  std::vector<long> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    auto v = parseNumber(text.substr(start, comma == std::string::npos ? comma : comma - start));
    // The size check comes after parsing and before the push, so a 17th entry refuses the whole
    // list.
    if (!v || out.size() >= static_cast<size_t>(kMostStacks)) return std::nullopt;
    out.push_back(*v);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The metadata values of a file, parsed by its type's rules.
class Values {
 public:
  std::map<std::string, long> numbers;
  std::map<std::string, std::vector<long>> lists;

  // at() throws on an absent key. Callers ask only for keys in the rules that parseValues has
  // already filled.
  long number(const char* key) const { return numbers.at(key); }
  const std::vector<long>& list(const char* key) const { return lists.at(key); }
};

// Walks the rules in table order and stops at the first missing or bad key. It returns nothing
// once every key is stored in values, as a number or a list according to rule.list.
std::optional<std::string> parseValues(const std::vector<KeyRule>& rules, const OnnxModelInfo& info,
                                       const std::string& file, const char* what, Values& values) {
  for (const KeyRule& rule : rules) {
    auto it = info.metadata.find(rule.key);
    if (it == info.metadata.end()) {
      return file + " lacks the metadata key \"" + rule.key + "\" that " + what + " needs";
    }
    const std::string range = std::to_string(rule.min) + " to " + std::to_string(rule.max);
    auto bad = [&]() -> std::string {
      // The value quoted in the message is cut to its first 40 bytes, so a huge metadata string
      // cannot flood the message.
      std::string shown = it->second.size() > 40 ? it->second.substr(0, 40) + "…" : it->second;
      return file + " has " + rule.key + " \"" + shown + "\"; " + what + " needs " +
             (rule.list ? "a comma-separated list of whole numbers from " + range
                        : "a whole number from " + range);
    };
    if (rule.list) {
      auto list = parseList(it->second);
      if (!list || std::any_of(list->begin(), list->end(),
                               [&](long v) { return v < rule.min || v > rule.max; }))
        return bad();
      values.lists[rule.key] = *list;
    } else {
      auto v = parseNumber(it->second);
      if (!v || *v < rule.min || *v > rule.max) return bad();
      values.numbers[rule.key] = *v;
    }
  }
  return std::nullopt;
}

double sum(const std::vector<long>& v) {
  double s = 0;
  for (long x : v) s += static_cast<double>(x);
  return s;
}

// How many state values the recognizer allocates for the encoder before its first chunk.
double stateValues(SherpaEncoderType type, const Values& v) {
  // A rough count used only against kLargestStateValues. Example, lstm with 12 layers, d_model 512
  // and rnn_hidden_size 1024: 12 × (512 + 1024) = 18,432.
  switch (type) {
    case SherpaEncoderType::lstm:
      return double(v.number("num_encoder_layers")) *
             double(v.number("d_model") + v.number("rnn_hidden_size"));
    case SherpaEncoderType::conformer:
      return double(v.number("num_encoder_layers")) * double(v.number("encoder_dim")) *
             double(v.number("left_context") + v.number("cnn_module_kernel"));
    case SherpaEncoderType::zipformer: {
      double total = 0;
      const auto& layers = v.list("num_encoder_layers");
      // Indexing the other lists by i is in range because checkSherpaEncoder has already required
      // every list to be as long as num_encoder_layers.
      for (size_t i = 0; i < layers.size(); ++i) {
        const double dim = double(v.list("encoder_dims")[i]);
        const double attention = double(v.list("attention_dims")[i]);
        const double left = double(v.list("left_context_len")[i]);
        const double kernel = double(v.list("cnn_module_kernels")[i]);
        total += double(layers[i]) * (1 + dim + 2 * left * attention + 2 * dim * kernel);
      }
      return total;
    }
    case SherpaEncoderType::zipformer2:
    case SherpaEncoderType::zipformer2Ctc: {
      double total = 0;
      const auto& layers = v.list("num_encoder_layers");
      // Per-head dims are multiplied by num_heads to give the full key and value widths. Example:
      // query_head_dims 32 with 4 heads gives a key width of 128.
      for (size_t i = 0; i < layers.size(); ++i) {
        const double dim = double(v.list("encoder_dims")[i]);
        const double heads = double(v.list("num_heads")[i]);
        const double key = double(v.list("query_head_dims")[i]) * heads;
        const double value = double(v.list("value_head_dims")[i]) * heads;
        const double left = double(v.list("left_context_len")[i]);
        const double kernel = double(v.list("cnn_module_kernels")[i]);
        total += double(layers[i]) * (left * (key + dim + 2 * value) + dim * kernel);
      }
      return total;
    }
    // The sum of the two cache tensors' element counts, each the product of its three metadata
    // dims.
    case SherpaEncoderType::nemoCtc:
      return double(v.number("cache_last_channel_dim1")) *
                 double(v.number("cache_last_channel_dim2")) *
                 double(v.number("cache_last_channel_dim3")) +
             double(v.number("cache_last_time_dim1")) * double(v.number("cache_last_time_dim2")) *
                 double(v.number("cache_last_time_dim3"));
  }
  return 0;
}

// Lists at most four tensor names, then an ellipsis, and gives "none" for an empty list. This
// keeps count messages short.
std::string names(const std::vector<OnnxTensorInfo>& tensors) {
  std::string out;
  for (size_t i = 0; i < tensors.size() && i < 4; ++i) {
    if (!out.empty()) out += ", ";
    out += tensors[i].name.empty() ? "(unnamed)" : tensors[i].name;
  }
  if (tensors.size() > 4) out += ", …";
  return out.empty() ? "none" : out;
}

// Whether the graph has exactly the inputs and outputs the recognizer feeds and reads.
std::optional<std::string> checkCounts(const std::string& file, const OnnxModelInfo& info,
                                       const char* what, size_t inputs, size_t outputs) {
  auto plural = [](size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
  };
  // Both counts must match exactly. The recognizer indexes inputs and outputs by position, and the
  // later checks index inputs[0], inputs[1] and outputs[0] only after this passes.
  if (info.inputs.size() != inputs || info.outputs.size() != outputs) {
    return file + " has " + plural(info.inputs.size(), "input") + " (" + names(info.inputs) +
           ") and " + plural(info.outputs.size(), "output") + " (" + names(info.outputs) + "); " +
           what + " has " + plural(inputs, "input") + " and " + plural(outputs, "output");
  }
  return std::nullopt;
}

// The size of a fixed dimension of a tensor, or nothing when it is not declared or not fixed.
std::optional<int64_t> fixedDim(const OnnxTensorInfo& t, size_t index) {
  // A negative dim is a symbolic or dynamic axis, so it is treated as not fixed, like a dim the
  // model does not declare.
  if (!t.hasShape || index >= t.dims.size() || t.dims[index] < 0) return std::nullopt;
  return t.dims[index];
}

std::optional<std::string> checkFeatures(const std::string& file, const OnnxTensorInfo& input,
                                         size_t featureAxis) {
  auto dim = fixedDim(input, featureAxis);
  // An axis that is not fixed passes: only a declared, fixed width other than 80 is refused.
  if (dim && *dim != kSherpaFeatureDim) {
    return file + " takes " + std::to_string(*dim) + " features a frame (input " + input.name +
           "); the recognizer computes " + std::to_string(kSherpaFeatureDim);
  }
  return std::nullopt;
}

std::optional<std::string> checkVocabulary(const std::string& file, const OnnxTensorInfo& output,
                                           int tokens, bool mustBeFixed) {
  // The vocabulary is the last axis. Example: dims {-1, -1, 500} with tokens 500 passes; with
  // tokens 501 it is refused. A dynamic last axis passes unless mustBeFixed is set.
  auto dim = output.hasShape && !output.dims.empty() ? fixedDim(output, output.dims.size() - 1)
                                                     : std::nullopt;
  if (!dim) {
    if (!mustBeFixed) return std::nullopt;
    return file + " does not declare the size of its vocabulary (the last dimension of " +
           output.name + "), which the recognizer reads from it";
  }
  if (*dim != tokens) {
    return file + " scores " + std::to_string(*dim) + " tokens (output " + output.name +
           ") but tokens.txt has " + std::to_string(tokens);
  }
  return std::nullopt;
}

}  // namespace

// Only these four names map to a type. nemoCtc and zipformer2Ctc are never returned from here.
std::optional<SherpaEncoderType> sherpaTransducerType(const std::string& modelType) {
  static const std::map<std::string, SherpaEncoderType> types = {
      {"lstm", SherpaEncoderType::lstm},
      {"conformer", SherpaEncoderType::conformer},
      {"zipformer", SherpaEncoderType::zipformer},
      {"zipformer2", SherpaEncoderType::zipformer2},
  };
  auto it = types.find(modelType);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> checkSherpaEncoder(SherpaEncoderType type, const std::string& file,
                                              const OnnxModelInfo& info, int tokens) {
  const char* what = describe(type);
  Values v;
  // Every key used below comes from the type's rules, so each later lookup finds its value.
  if (auto problem = parseValues(keyRules(type), info, file, what, v)) return problem;

  // NeMo does not count the blank, which is the last id.
  if (type == SherpaEncoderType::nemoCtc && v.number("vocab_size") + 1 != tokens) {
    return file + " has vocab_size " + std::to_string(v.number("vocab_size")) +
           " (plus a blank) but tokens.txt has " + std::to_string(tokens) + " tokens";
  }
  // The per-stack lists describe the same stacks.
  if (!v.lists.empty()) {
    // std::map iterates in key order, so the message compares against the alphabetically first
    // list key. This check must run before stateValues, which indexes every list by the length of
    // num_encoder_layers.
    const auto& first = *v.lists.begin();
    for (const auto& [key, list] : v.lists) {
      if (list.size() != first.second.size()) {
        return file + " lists " + std::to_string(first.second.size()) + " encoder stacks in " +
               first.first + " but " + std::to_string(list.size()) + " in " + key;
      }
    }
  }
  // A chunk is at least as long as the step from one chunk to the next.
  const bool nemo = type == SherpaEncoderType::nemoCtc;
  // Example: T 39 with decode_chunk_len 32 passes, and T 16 with decode_chunk_len 32 is refused.
  const char* chunkKey = nemo ? "window_size" : "T";
  const char* shiftKey = nemo ? "chunk_shift" : "decode_chunk_len";
  if (v.number(chunkKey) < v.number(shiftKey)) {
    return file + " has " + chunkKey + " " + std::to_string(v.number(chunkKey)) +
           ", shorter than its " + shiftKey + " " + std::to_string(v.number(shiftKey));
  }
  // 2^26 is 67,108,864 values. The message casts the estimate to a whole number.
  if (stateValues(type, v) > kLargestStateValues) {
    return file + "'s metadata asks for an encoder state of " +
           std::to_string(static_cast<long long>(stateValues(type, v))) +
           " values, far more than any streaming model holds";
  }

  // The graph the recognizer runs: the features, then the states, by position.
  size_t inputs = 0, outputs = 0;
  switch (type) {
    case SherpaEncoderType::lstm:
      inputs = 3, outputs = 3;  // x, h, c -> encoder_out, next h, next c
      break;
    case SherpaEncoderType::conformer:
      inputs = 4, outputs = 3;  // x, attention and convolution caches, processed frames
      break;
    case SherpaEncoderType::zipformer:
      // Example: five stacks give 1 + 7 × 5 = 36 inputs and 36 outputs.
      inputs = outputs = 1 + 7 * v.list("encoder_dims").size();  // seven caches a stack
      break;
    case SherpaEncoderType::zipformer2:
    case SherpaEncoderType::zipformer2Ctc:
      // Six caches a layer, then the embedding's cache and the processed length.
      inputs = outputs = 1 + 6 * static_cast<size_t>(sum(v.list("num_encoder_layers"))) + 2;
      break;
    case SherpaEncoderType::nemoCtc:
      inputs = outputs = 5;  // signal, length, three caches -> log probs, length, three caches
      break;
  }
  if (auto problem = checkCounts(file, info, what, inputs, outputs)) return problem;
  // Features are checked on axis 2 of the first input, and nemoCtc's feature width is not checked.
  // Only the CTC models' single output must match tokens.txt, and only zipformer2Ctc must declare
  // it fixed.
  switch (type) {
    case SherpaEncoderType::nemoCtc:
      return checkVocabulary(file, info.outputs[0], tokens, false);
    case SherpaEncoderType::zipformer2Ctc:
      if (auto problem = checkFeatures(file, info.inputs[0], 2)) return problem;
      return checkVocabulary(file, info.outputs[0], tokens, true);
    default:
      return checkFeatures(file, info.inputs[0], 2);
  }
}

std::optional<std::string> checkSherpaDecoder(const std::string& file, const OnnxModelInfo& info,
                                              int tokens) {
  static const std::vector<KeyRule> rules = {{"vocab_size", false, 1, kLargestVocabulary},
                                             {"context_size", false, 1, kLongestContext}};
  Values v;
  if (auto problem = parseValues(rules, info, file, "a decoder", v)) return problem;
  // Unlike NeMo's, this vocab_size includes the blank and must equal tokens.txt exactly.
  if (v.number("vocab_size") != tokens) {
    return file + " has vocab_size " + std::to_string(v.number("vocab_size")) +
           " but tokens.txt has " + std::to_string(tokens) + " tokens";
  }
  return checkCounts(file, info, "a transducer's decoder", 1, 1);
}

std::optional<std::string> checkSherpaJoiner(const std::string& file, const OnnxModelInfo& info,
                                             int tokens) {
  // Counts come first, so inputs[0], inputs[1] and outputs[0] exist below.
  if (auto problem = checkCounts(file, info, "a transducer's joiner", 2, 1)) return problem;
  // The recognizer passes the encoder's frame first and the decoder's second.
  const std::string& first = info.inputs[0].name;
  const std::string& second = info.inputs[1].name;
  // Refuses only the reversed order made plain by the names. Inputs whose names contain neither
  // word pass.
  if (first.find("decoder") != std::string::npos && second.find("encoder") != std::string::npos) {
    return file + " takes " + first + " before " + second +
           "; the recognizer passes the encoder's output first";
  }
  return checkVocabulary(file, info.outputs[0], tokens, false);
}

}  // namespace quorvel::speech
