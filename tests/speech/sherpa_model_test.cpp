// Checks of neural model directories before loading, on the fabricated models and their broken
// variants (each of which would end the process if handed to the recognizer), and the merging
// of BPE pieces into timed words.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <variant>

#include "caption_engine/runtime/sherpa/onnx_model_info.h"
#include "caption_engine/runtime/sherpa/sherpa_analyzer.h"
#include "caption_engine/runtime/sherpa/sherpa_model.h"
#include "caption_engine/runtime/sherpa/sherpa_words.h"
#include "sherpa_test_support.h"
#include "speech_test_support.h"

namespace quorvel::speech {
namespace {

using namespace quorvel::speech::testing;
namespace fs = std::filesystem;

// Skips the test unless the fabricated models exist; unlike QUORVEL_REQUIRE_SHERPA it does not
// also ask for the library. The do/while(0) wrapper lets a call stand as one statement ending in a
// semicolon.
#define QUORVEL_REQUIRE_MODELS()                                                   \
  do {                                                                             \
    if (!fs::exists(fabricatedModels() / "ctc"))                                   \
      GTEST_SKIP() << "no fabricated models (python3-onnx missing at build time)"; \
  } while (0)

TEST(SherpaModelCheck, GoodModelsAreRecognisedWithTheirTraits) {
  QUORVEL_REQUIRE_MODELS();
  // std::get throws if inspection returned a problem instead, so a refused good model fails the
  // test with an exception rather than an assertion.
  auto ctc = std::get<SherpaModel>(inspectSherpaModel(fabricatedModels() / "ctc"));
  EXPECT_EQ(ctc.kind, SherpaModelKind::nemoCtc);
  EXPECT_FALSE(ctc.upperCase);
  EXPECT_FALSE(ctc.takesHotwords());
  // Three tokens matches the last dimension of the CTC model's log_probs output checked in the
  // ONNX test below.
  EXPECT_EQ(ctc.tokenCount, 3);

  auto t = std::get<SherpaModel>(inspectSherpaModel(fabricatedModels() / "transducer"));
  EXPECT_EQ(t.kind, SherpaModelKind::transducer);
  EXPECT_EQ(t.modelType, "lstm");
  EXPECT_TRUE(t.upperCase);
  EXPECT_TRUE(t.takesHotwords());
  // The encoder is found among the epoch-named files in the directory.
  EXPECT_EQ(t.encoder.filename(), "encoder-epoch-99-avg-1.onnx");

  // Without bpe.vocab the terms cannot be encoded as hotwords.
  auto plain = std::get<SherpaModel>(inspectSherpaModel(fabricatedModels() / "transducer-nobpe"));
  EXPECT_FALSE(plain.takesHotwords());
}

TEST(SherpaModelCheck, Int8VariantsArePreferred) {
  QUORVEL_REQUIRE_MODELS();
  quorvel::speech::testing::TempDir dir;
  for (const auto& e : fs::directory_iterator(fabricatedModels() / "transducer"))
    fs::copy(e.path(), dir.path() / e.path().filename());
  // Only the joiner gets an int8 copy, so the preference applies file by file.
  fs::copy(dir.path() / "joiner-epoch-99-avg-1.onnx",
           dir.path() / "joiner-epoch-99-avg-1.int8.onnx");
  auto t = std::get<SherpaModel>(inspectSherpaModel(dir.path()));
  EXPECT_EQ(t.joiner.filename(), "joiner-epoch-99-avg-1.int8.onnx");
  // With no int8 encoder present, the plain encoder is still chosen.
  EXPECT_EQ(t.encoder.filename(), "encoder-epoch-99-avg-1.onnx");
}

// Every broken variant is refused with a message naming what is wrong, and the kind of refusal
// decides the host's error code (missing: CAPTIONS_MODEL_MISSING, broken: CAPTIONS_START_FAILED).
TEST(SherpaModelCheck, BrokenModelsAreRefusedBeforeLoading) {
  QUORVEL_REQUIRE_MODELS();
  using K = SherpaModelProblem::Kind;
  // Each case gives a directory under broken/, the refusal kind expected, and a substring the
  // message must contain.
  struct Case {
    const char* dir;
    K kind;
    const char* says;
  } cases[] = {
      {"missing-metadata-key", K::broken, "cache_last_time_dim3"},
      {"tokens-without-blank", K::broken, "no blank"},
      {"offline-model", K::broken, "no streaming CTC model"},
      {"vocabulary-mismatch", K::broken, "vocab_size"},
      {"no-model-type", K::broken, "no model_type"},
      {"unknown-model-type", K::broken, "\"whisper\""},
      {"encoder-missing-key", K::broken, "d_model"},
      {"not-onnx", K::broken, "is not an ONNX model"},
      {"truncated-onnx", K::broken, "is not an ONNX model"},
      {"missing-joiner", K::missing, "joiner-*.onnx"},
      {"missing-tokens", K::missing, "tokens.txt"},
      {"malformed-tokens", K::broken, "tokens.txt line 4"},
  };
  for (const Case& c : cases) {
    // Names the case's directory in any failure reported inside this iteration.
    SCOPED_TRACE(c.dir);
    auto r = inspectSherpaModel(fabricatedModels() / "broken" / c.dir);
    // ASSERT ends the whole test at the first case that is not refused, since the std::get on the
    // next line would otherwise throw.
    ASSERT_TRUE(std::holds_alternative<SherpaModelProblem>(r));
    const auto& p = std::get<SherpaModelProblem>(r);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_NE(p.message.find(c.says), std::string::npos) << p.message;
  }
  // A directory that does not exist at all counts as missing, not broken.
  auto none = inspectSherpaModel(fabricatedModels() / "no-such-model");
  ASSERT_TRUE(std::holds_alternative<SherpaModelProblem>(none));
  EXPECT_EQ(std::get<SherpaModelProblem>(none).kind, SherpaModelProblem::Kind::missing);
}

TEST(OnnxModelInfo, ReadsVersionsAndMetadataAndRefusesOtherFiles) {
  QUORVEL_REQUIRE_MODELS();
  std::string error;
  // The error text is written through the pointer when reading fails, and streamed into the
  // assertion message.
  auto info = readOnnxModelInfo(fabricatedModels() / "ctc" / "model.onnx", &error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->irVersion, 8);
  // Opsets are keyed by domain; the empty key is ONNX's default domain.
  EXPECT_EQ(info->opsets.at(""), 13);
  EXPECT_EQ(info->metadata.at("window_size"), "16");
  EXPECT_TRUE(info->hasGraph);

  // The graph's inputs and outputs, in order, with their shapes.
  ASSERT_EQ(info->inputs.size(), 5u);
  EXPECT_EQ(info->inputs[0].name, "audio_signal");
  EXPECT_EQ(info->inputs[0].elementType, 1);
  EXPECT_EQ(info->inputs[0].dims, (std::vector<int64_t>{-1, 80, -1}));
  EXPECT_EQ(info->inputs[1].elementType, 7);
  ASSERT_EQ(info->outputs.size(), 5u);
  EXPECT_EQ(info->outputs[0].name, "log_probs");
  EXPECT_EQ(info->outputs[0].dims, (std::vector<int64_t>{-1, -1, 3}));

  // The same from memory.
  std::ifstream file(fabricatedModels() / "ctc" / "model.onnx", std::ios::binary);
  // The extra parentheses around the first iterator keep this from parsing as a function
  // declaration. Binary mode keeps the bytes as they are on disk.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name argument is what appears in error messages, as the half-file check below shows.
  auto fromMemory = readOnnxModelInfo(bytes, "model.onnx", &error);
  ASSERT_TRUE(fromMemory) << error;
  EXPECT_EQ(fromMemory->metadata, info->metadata);
  EXPECT_EQ(fromMemory->outputs.size(), 5u);
  // Half of a valid model must fail, and the message must name it by the label given, "half.onnx".
  EXPECT_FALSE(readOnnxModelInfo(bytes.substr(0, bytes.size() / 2), "half.onnx", &error));
  EXPECT_NE(error.find("half.onnx is not an ONNX model"), std::string::npos) << error;

  quorvel::speech::testing::TempDir dir;
  // Each byte string, the empty one included, must be refused when read from a file.
  for (const std::string& bytes :
       {std::string(""), std::string("\x08\x08", 2), std::string("\x0a\xff\xff\xff\x0f", 5),
        std::string("PK\x03\x04")}) {
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(dir.path() / "x.onnx", std::ios::binary) << bytes;
    // Streams the size so a failure shows which of the four inputs was accepted.
    EXPECT_FALSE(readOnnxModelInfo(dir.path() / "x.onnx", &error)) << bytes.size();
  }
}

std::filesystem::path hostileModels() { return QUORVEL_SHERPA_HOSTILE_MODELS; }

// Regression: each of these once ended the process (status 255 or SIGSEGV) or left a session
// stuck or allocating gigabytes; they are refused before loading, naming what is wrong.
TEST(SherpaModelCheck, HostileMetadataAndGraphsAreRefusedBeforeLoading) {
  // Hostile models are made separately from the fabricated ones, so their index file is checked on
  // its own.
  if (!fs::exists(hostileModels() / "index.tsv")) GTEST_SKIP() << "no hostile models";
  const std::pair<const char*, const char*> cases[] = {
      {"empty-metadata-value", "has window_size \"\""},
      {"negative-metadata-value", "has decode_chunk_len \"-1\""},
      {"huge-metadata-value", "has vocab_size \"99999999999999999999\""},
      {"zero-chunk-shift", "has chunk_shift \"0\""},
      {"letters-chunk-length", "has decode_chunk_len \"abc\""},
      {"huge-layer-count", "has num_encoder_layers \"999999999\""},
      {"model-type-swapped", "that a streaming conformer encoder needs"},
      {"encoder-output-removed", "2 outputs (encoder_out, next_h)"},
      {"ctc-output-removed", "and 4 outputs"},
  };
  for (const auto& [dir, says] : cases) {
    auto inspected = inspectSherpaModel(hostileModels() / dir);
    ASSERT_TRUE(std::holds_alternative<SherpaModelProblem>(inspected)) << dir;
    const auto& problem = std::get<SherpaModelProblem>(inspected);
    EXPECT_EQ(problem.kind, SherpaModelProblem::Kind::broken) << dir;
    // Without a SCOPED_TRACE here, each message carries the directory itself.
    EXPECT_NE(problem.message.find(says), std::string::npos) << dir << ": " << problem.message;
  }
}

// BPE pieces: "▁" starts a word, other pieces continue it; times are the segment's plus its start.
TEST(SherpaWords, PiecesMergeIntoTimedWords) {
  // The marker prefixed to pieces that start a word, as in m + "HE".
  const std::string m = "\xE2\x96\x81";
  struct Case {
    std::vector<std::string> tokens;
    std::vector<float> times;
    std::vector<SpeechWord> words;
  } cases[] = {
      {{m + "HE", "LL", "O", m + "WORLD"},
       {0.0f, 0.04f, 0.08f, 0.4f},
       {{"HELLO", 10.0, 0.12}, {"WORLD", 10.4, 0.04}}},
      // A word ends where the next begins, at the latest.
      {{m + "A", m + "B"}, {1.0f, 1.02f}, {{"A", 11.0, 0.02}, {"B", 11.02, 0.04}}},
      // Specials are dropped; a bare marker or space is only a boundary.
      {{"<unk>", m + "X", m, "Y", " ", "Z"},
       {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
       {{"X", 10.1, 0.04}, {"Y", 10.3, 0.04}, {"Z", 10.5, 0.04}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    // Start is the segment offset 10.0 plus the first piece's time; the end is the last piece's
    // time plus 0.04, capped at the next word's start. HELLO: 10.0 + 0.0, end 0.08 + 0.04, so
    // duration 0.12. In the second case A would end at 1.04 but B starts at 1.02, so its duration
    // is 0.02.
    auto words = mergeSherpaTokens(c.tokens, c.times, 10.0, 0.04);
    ASSERT_EQ(words.size(), c.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text);
      // Times pass through float, so they are compared within 1e-5 rather than exactly.
      EXPECT_NEAR(words[i].startSeconds, c.words[i].startSeconds, 1e-5);
      EXPECT_NEAR(words[i].durationSeconds, c.words[i].durationSeconds, 1e-5);
    }
  }
}

TEST(SherpaHotwords, TermsBecomeLinesInTheModelsCase) {
  // Each term becomes one line ending in a newline, upper-cased when the second argument is true.
  // ":" is dropped while "/" and "#" become spaces, so "a/b#c" gives "A B C".
  EXPECT_EQ(sherpaHotwords({"Quorvel", "New York: City", "a/b#c"}, true),
            "QUORVEL\nNEW YORK CITY\nA B C\n");
  // Terms that are blank or punctuation only give no line, and false keeps lower case.
  EXPECT_EQ(sherpaHotwords({"Quorvel", "  ", "!"}, false), "quorvel\n");
}

}  // namespace
}  // namespace quorvel::speech
