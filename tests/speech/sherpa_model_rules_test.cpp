// What each streaming model type is checked for before loading: metadata values in range, lists
// that describe the same stacks, a bounded state, and the graph inputs and outputs the recognizer
// feeds and reads by position. Each bad value here once ended the process (an unparsable value),
// left a session stuck (a zero shift) or allocated gigabytes (a huge layer count).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "caption_engine/runtime/sherpa/sherpa_model_rules.h"

namespace quorvel::speech {
namespace {

using Metadata = std::map<std::string, std::string>;

// Without dims the tensor declares no shape, so checks that read a size from it find none, as the
// zipformer2 CTC case below shows.
OnnxTensorInfo tensor(const std::string& name, std::vector<int64_t> dims = {}) {
  OnnxTensorInfo t;
  t.name = name;
  t.elementType = 1;
  t.hasShape = !dims.empty();
  t.dims = std::move(dims);
  return t;
}

// Inputs are x, then state1, state2 and so on; outputs are out0, out1 and so on; graph(m, 3, 3)
// gives x, state1, state2 and out0 to out2, as the refusal message for a removed output spells
// out.
OnnxModelInfo graph(Metadata metadata, size_t inputs, size_t outputs) {
  OnnxModelInfo info;
  info.irVersion = 8;
  info.hasGraph = true;
  info.metadata = std::move(metadata);
  for (size_t i = 0; i < inputs; ++i)
    info.inputs.push_back(i == 0 ? tensor("x", {-1, -1, 80}) : tensor("state" + std::to_string(i)));
  for (size_t i = 0; i < outputs; ++i) info.outputs.push_back(tensor("out" + std::to_string(i)));
  return info;
}

// Minimal values that pass for an lstm encoder with three inputs and three outputs.
const Metadata kLstm = {{"model_type", "lstm"},     {"num_encoder_layers", "1"}, {"T", "16"},
                        {"decode_chunk_len", "16"}, {"rnn_hidden_size", "1"},    {"d_model", "2"}};

// Two encoder stacks: every list has two entries, and the layer counts 2 and 3 give 5 layers,
// hence 1 + 6 * 5 + 2 = 33 inputs and outputs in the good case.
const Metadata kZipformer2 = {{"encoder_dims", "192,256"},    {"query_head_dims", "32,32"},
                              {"value_head_dims", "12,12"},   {"num_heads", "4,4"},
                              {"num_encoder_layers", "2,3"},  {"cnn_module_kernels", "31,31"},
                              {"left_context_len", "128,64"}, {"T", "45"},
                              {"decode_chunk_len", "32"}};

// window_size equals chunk_shift here; lowering the window to 8 is refused as shorter than its
// shift.
const Metadata kNemo = {{"window_size", "16"},
                        {"chunk_shift", "16"},
                        {"subsampling_factor", "4"},
                        {"vocab_size", "2"},
                        {"cache_last_channel_dim1", "1"},
                        {"cache_last_channel_dim2", "1"},
                        {"cache_last_channel_dim3", "1"},
                        {"cache_last_time_dim1", "1"},
                        {"cache_last_time_dim2", "1"},
                        {"cache_last_time_dim3", "1"}};

// Takes the map by value so the shared constants stay unchanged; nesting calls sets several keys.
Metadata with(Metadata m, const std::string& key, const std::string& value) {
  m[key] = value;
  return m;
}

// An encoder of a type, described by its metadata and how many inputs and outputs its graph has,
// and what its refusal must say.
struct RefusalCase {
  std::string name;
  SherpaEncoderType type;
  Metadata metadata;
  size_t inputs, outputs;
  std::string says;
};

// Checks that each case is refused and that its message contains the expected text.
void expectRefused(const std::vector<RefusalCase>& cases, const std::string& file) {
  for (const RefusalCase& c : cases) {
    // NeMo cases pass 3 tokens, matching kNemo's vocab_size 2 plus the blank; other types pass
    // 500.
    auto problem = checkSherpaEncoder(c.type, file, graph(c.metadata, c.inputs, c.outputs),
                                      c.type == SherpaEncoderType::nemoCtc ? 3 : 500);
    // ASSERT returns from expectRefused, so a case that wrongly passes stops the remaining cases
    // from running.
    ASSERT_TRUE(problem.has_value()) << c.name;
    EXPECT_NE(problem->find(c.says), std::string::npos) << c.name << ": " << *problem;
  }
}

TEST(SherpaModelRules, GoodEncodersPass) {
  EXPECT_EQ(checkSherpaEncoder(SherpaEncoderType::lstm, "e.onnx", graph(kLstm, 3, 3), 5),
            std::nullopt);
  // Zipformer2: x, six caches for each of 2 + 3 layers, the embedding cache and the length.
  EXPECT_EQ(checkSherpaEncoder(SherpaEncoderType::zipformer2, "e.onnx",
                               graph(kZipformer2, 1 + 6 * 5 + 2, 1 + 6 * 5 + 2), 500),
            std::nullopt);
  EXPECT_EQ(checkSherpaEncoder(SherpaEncoderType::nemoCtc, "m.onnx", graph(kNemo, 5, 5), 3),
            std::nullopt);
}

TEST(SherpaModelRules, MetadataValuesMustBeNumbersInRange) {
  const std::vector<RefusalCase> cases = {
      {"empty", SherpaEncoderType::nemoCtc, with(kNemo, "window_size", ""), 5, 5,
       "m.onnx has window_size \"\"; a streaming NeMo CTC model needs a whole number from 1 to "
       "4096"},
      {"negative", SherpaEncoderType::lstm, with(kLstm, "decode_chunk_len", "-1"), 3, 3,
       "has decode_chunk_len \"-1\""},
      {"twenty nines", SherpaEncoderType::nemoCtc,
       with(kNemo, "vocab_size", "99999999999999999999"), 5, 5,
       "has vocab_size \"99999999999999999999\""},
      {"zero shift never advances", SherpaEncoderType::nemoCtc, with(kNemo, "chunk_shift", "0"), 5,
       5, "has chunk_shift \"0\""},
      {"letters", SherpaEncoderType::lstm, with(kLstm, "decode_chunk_len", "abc"), 3, 3,
       "has decode_chunk_len \"abc\""},
      {"fraction", SherpaEncoderType::lstm, with(kLstm, "T", "1.5"), 3, 3, "has T \"1.5\""},
      {"space", SherpaEncoderType::lstm, with(kLstm, "T", " 16"), 3, 3, "has T \" 16\""},
      {"a billion layers", SherpaEncoderType::lstm, with(kLstm, "num_encoder_layers", "999999999"),
       3, 3,
       "has num_encoder_layers \"999999999\"; a streaming lstm encoder needs a whole number from "
       "1 to 64"},
      {"a list where a number goes", SherpaEncoderType::lstm, with(kLstm, "d_model", "2,2"), 3, 3,
       "has d_model \"2,2\""},
      {"an empty list entry", SherpaEncoderType::zipformer2, with(kZipformer2, "num_heads", "4,,4"),
       33, 33, "needs a comma-separated list of whole numbers from 1 to 256"},
      {"a missing key", SherpaEncoderType::nemoCtc,
       [] {
         // Copies kNemo and drops one key, so only that key is missing.
         Metadata m = kNemo;
         m.erase("cache_last_time_dim3");
         return m;
       }(),
       5, 5, "lacks the metadata key \"cache_last_time_dim3\""},
      {"lists of other lengths", SherpaEncoderType::zipformer2,
       with(kZipformer2, "num_heads", "4,4,4"), 33, 33,
       "lists 2 encoder stacks in cnn_module_kernels but 3 in num_heads"},
      {"a chunk shorter than its shift", SherpaEncoderType::nemoCtc,
       with(kNemo, "window_size", "8"), 5, 5, "has window_size 8, shorter than its chunk_shift 16"},
      {"a state of gigabytes", SherpaEncoderType::nemoCtc,
       with(with(with(kNemo, "cache_last_channel_dim1", "4096"), "cache_last_channel_dim2", "4096"),
            "cache_last_channel_dim3", "4096"),
       5, 5, "asks for an encoder state of 68719476737 values"},
      {"blank not counted", SherpaEncoderType::nemoCtc, with(kNemo, "vocab_size", "3"), 5, 5,
       "has vocab_size 3 (plus a blank) but tokens.txt has 3 tokens"},
  };
  expectRefused(cases, "m.onnx");
}

// A model type that does not match the graph, or a graph output removed, once segfaulted: the
// recognizer feeds inputs and reads outputs by position.
TEST(SherpaModelRules, GraphsMustHaveTheInputsAndOutputsOfTheirType) {
  // Valid conformer metadata, so the refusal comes only from the graph having 3 inputs where a
  // conformer needs 4.
  Metadata conformer = {{"num_encoder_layers", "1"}, {"T", "16"},
                        {"decode_chunk_len", "16"},  {"left_context", "4"},
                        {"encoder_dim", "2"},        {"pad_length", "0"},
                        {"cnn_module_kernel", "3"}};
  // In the zipformer2 case, layers 3 + 3 give 1 + 6 * 6 + 2 = 39 inputs and outputs, while the
  // graph has the 33 of five layers.
  const std::vector<RefusalCase> cases = {
      {"an output removed", SherpaEncoderType::lstm, kLstm, 3, 2,
       "e.onnx has 3 inputs (x, state1, state2) and 2 outputs (out0, out1); a streaming lstm "
       "encoder has 3 inputs and 3 outputs"},
      {"an lstm graph called a conformer", SherpaEncoderType::conformer, conformer, 3, 3,
       "a streaming conformer encoder has 4 inputs and 3 outputs"},
      {"a zipformer2 with a layer more than its graph", SherpaEncoderType::zipformer2,
       with(kZipformer2, "num_encoder_layers", "3,3"), 33, 33,
       "a streaming zipformer2 encoder has 39 inputs and 39 outputs"},
      {"a NeMo graph without its length output", SherpaEncoderType::nemoCtc, kNemo, 5, 4,
       "has 5 inputs"},
  };
  expectRefused(cases, "e.onnx");
}

TEST(SherpaModelRules, FeaturesAndVocabularyMustMatchWhereTheGraphSays) {
  OnnxModelInfo lstm = graph(kLstm, 3, 3);
  // Only the feature dimension changes, from 80 to 128, so that is the only mismatch reported.
  lstm.inputs[0] = tensor("x", {-1, -1, 128});
  EXPECT_EQ(checkSherpaEncoder(SherpaEncoderType::lstm, "e.onnx", lstm, 5),
            "e.onnx takes 128 features a frame (input x); the recognizer computes 80");

  // A zipformer2 CTC model's vocabulary is read from its output: it must be declared.
  OnnxModelInfo ctc = graph(kZipformer2, 33, 33);
  // value_or("") makes find return npos if the check passes, so the EXPECT fails unless the
  // undeclared-vocabulary message comes back.
  EXPECT_NE(checkSherpaEncoder(SherpaEncoderType::zipformer2Ctc, "m.onnx", ctc, 500)
                .value_or("")
                .find("does not declare the size of its vocabulary"),
            std::string::npos);
  // The last dimension of the first output is the score count checked against tokens.txt: 500
  // passes and 499 is refused.
  ctc.outputs[0] = tensor("log_probs", {-1, -1, 500});
  EXPECT_EQ(checkSherpaEncoder(SherpaEncoderType::zipformer2Ctc, "m.onnx", ctc, 500), std::nullopt);
  ctc.outputs[0] = tensor("log_probs", {-1, -1, 499});
  EXPECT_EQ(checkSherpaEncoder(SherpaEncoderType::zipformer2Ctc, "m.onnx", ctc, 500),
            "m.onnx scores 499 tokens (output log_probs) but tokens.txt has 500");
}

TEST(SherpaModelRules, DecoderAndJoiner) {
  // The decoder's vocab_size is compared with the token count as it stands, with no blank added as
  // in the NeMo check.
  OnnxModelInfo decoder = graph({{"vocab_size", "5"}, {"context_size", "2"}}, 1, 1);
  EXPECT_EQ(checkSherpaDecoder("d.onnx", decoder, 5), std::nullopt);
  EXPECT_EQ(checkSherpaDecoder("d.onnx", decoder, 6),
            "d.onnx has vocab_size 5 but tokens.txt has 6 tokens");
  decoder.metadata["context_size"] = "0";
  EXPECT_NE(checkSherpaDecoder("d.onnx", decoder, 5).value_or("").find("context_size \"0\""),
            std::string::npos);

  OnnxModelInfo joiner = graph({}, 2, 1);
  // Input order matters: the encoder output must come first.
  joiner.inputs = {tensor("encoder_out"), tensor("decoder_out")};
  joiner.outputs = {tensor("logit", {-1, 5})};
  EXPECT_EQ(checkSherpaJoiner("j.onnx", joiner, 5), std::nullopt);
  EXPECT_EQ(checkSherpaJoiner("j.onnx", joiner, 6),
            "j.onnx scores 5 tokens (output logit) but tokens.txt has 6");
  std::swap(joiner.inputs[0], joiner.inputs[1]);
  EXPECT_EQ(checkSherpaJoiner("j.onnx", joiner, 5),
            "j.onnx takes decoder_out before encoder_out; the recognizer passes the encoder's "
            "output first");
  // With no outputs there is no score count to read, and the refusal reports 0 outputs.
  joiner.outputs.clear();
  EXPECT_NE(checkSherpaJoiner("j.onnx", joiner, 5).value_or("").find("0 outputs"),
            std::string::npos);
}

TEST(SherpaModelRules, TransducerTypes) {
  EXPECT_EQ(sherpaTransducerType("zipformer2"), SherpaEncoderType::zipformer2);
  EXPECT_EQ(sherpaTransducerType("lstm"), SherpaEncoderType::lstm);
  // Type names match exactly, case included, and an empty name matches no type.
  EXPECT_EQ(sherpaTransducerType("LSTM"), std::nullopt);
  EXPECT_EQ(sherpaTransducerType(""), std::nullopt);
}

}  // namespace
}  // namespace quorvel::speech
