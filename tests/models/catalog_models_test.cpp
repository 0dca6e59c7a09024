// The fabricated models of each kind the catalog recommends (tests/speech/make_catalog_models.py):
// they pass the recognizer's checks as their kinds, load and decode through sherpa-onnx's C API
// with known words at known times (a tone spanning chunks is one word: the caches carry state
// across chunks), the punctuation model punctuates and cases through the C API subset we
// declare, whose layout is proven against the library; and catalog entries shaped as the shipped
// ones install them from the loopback server and prove them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <variant>

#include "caption_engine/base/sha256_digest.h"
#include "caption_engine/models/model_installation.h"
#include "caption_engine/runtime/sherpa/sherpa_punctuation_c_api.h"
#include "caption_engine/runtime/sherpa/sherpa_analyzer.h"
#include "caption_engine/runtime/sherpa/sherpa_model.h"
#include "model_test_server.h"
#include "tests/speech/sherpa_test_support.h"
#include "tests/support/temp_dir.h"

namespace quorvel::models {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::speech;
using speech::testing::floatBuffers;
using speech::testing::ToneScript;

fs::path fabricated() { return QUORVEL_CATALOG_TEST_MODELS; }

#define QUORVEL_REQUIRE_FABRICATED()                                                   \
  do {                                                                                 \
    if (!fs::exists(fabricated() / "zipformer2"))                                      \
      GTEST_SKIP() << "no fabricated models (python3-onnx missing at build time)";     \
    std::string whyNot;                                                                \
    if (!::quorvel::speech::SherpaLibrary::get(&whyNot)) GTEST_SKIP() << whyNot;       \
  } while (0)

SherpaModel inspected(const fs::path& dir) {
  auto m = inspectSherpaModel(dir);
  if (auto* p = std::get_if<SherpaModelProblem>(&m)) throw std::runtime_error(p->message);
  return std::get<SherpaModel>(m);
}

TranscriberOptions volatiles() {
  TranscriberOptions o;
  o.volatileResults = true;
  o.fastResults = true;
  o.audioTimeRange = true;
  return o;
}

struct FinalSeen {
  std::string text;
  long startMs, endMs;
  bool operator==(const FinalSeen&) const = default;
};

void PrintTo(const FinalSeen& f, std::ostream* os) {
  *os << "{" << f.text << ", " << f.startMs << ", " << f.endMs << "}";
}

std::vector<FinalSeen> finals(const fs::path& dir, const ToneScript& script, size_t chunk) {
  SherpaAnalyzer a(*SherpaLibrary::get(nullptr), inspected(dir), "en-US", volatiles());
  a.start();
  std::vector<SpeechResult> results;
  for (const PcmBuffer& b : floatBuffers(script.samples(), chunk))
    for (auto& r : a.analyze(b)) results.push_back(r);
  for (auto& r : a.finish()) results.push_back(r);
  std::vector<FinalSeen> out;
  for (const SpeechResult& r : results) {
    if (!r.isFinal) continue;
    out.push_back({r.text, std::lround(r.rangeStartSeconds * 1000),
                   std::lround((r.rangeStartSeconds + r.rangeDurationSeconds) * 1000)});
  }
  return out;
}

// "hello world" as one utterance (bursts at 0.5 s and 1.0 s), an endpoint in the 1.5 s of
// silence, and "hello" at 2.8 s closed by the end of the input.
ToneScript standardScript() {
  ToneScript s;
  s.silence(0.5).low(0.3).silence(0.2).high(0.3).silence(1.5).low(0.3).silence(0.3);
  return s;
}

TEST(FabricatedCatalogModels, TheyPassTheRecognizersChecksAsTheirKinds) {
  QUORVEL_REQUIRE_FABRICATED();
  const SherpaModel z = inspected(fabricated() / "zipformer2");
  EXPECT_EQ(z.kind, SherpaModelKind::transducer);
  EXPECT_EQ(z.modelType, "zipformer2");
  EXPECT_TRUE(z.upperCase);
  // Named as the catalog's default English model's files are.
  EXPECT_EQ(z.encoder.filename(), "encoder-epoch-99-avg-1-chunk-16-left-64.int8.onnx");
  const SherpaModel n = inspected(fabricated() / "nemo-ctc");
  EXPECT_EQ(n.kind, SherpaModelKind::nemoCtc);
  EXPECT_EQ(n.tokenCount, 3);
}

// Any chunk size the session may feed gives the same finals at the same times; the zipformer2
// encoder reads 45 frames a chunk and moves on by 32, the NeMo model reads 20 and moves by 16.
TEST(FabricatedCatalogModels, BothSpeechModelsDecodeKnownWordsAtKnownTimes) {
  QUORVEL_REQUIRE_FABRICATED();
  const std::vector<FinalSeen> expected = {{"Hello world", 520, 1040}, {"Hello", 2800, 2840}};
  for (const char* name : {"zipformer2", "nemo-ctc"}) {
    for (size_t chunk : {160u, 1600u, 4800u}) {
      SCOPED_TRACE(std::string(name) + " chunk " + std::to_string(chunk));
      EXPECT_EQ(finals(fabricated() / name, standardScript(), chunk), expected);
    }
  }
}

// A tone that lasts across several chunks is one word: each chunk learns from the cache that the
// frame before it was loud already. (A model whose caches were dropped between chunks would say
// the word again at every chunk.) Each tone spans three or more chunks of either model, and is
// shorter than the trailing blank an endpoint needs: the recognizer counts blanks as silence and
// starts a CTC model's caches afresh at an endpoint.
TEST(FabricatedCatalogModels, AToneAcrossChunksIsOneWordThroughTheCaches) {
  QUORVEL_REQUIRE_FABRICATED();
  ToneScript s;
  s.silence(0.3).low(0.5).silence(0.2).high(0.5).silence(1.5);
  for (const char* name : {"zipformer2", "nemo-ctc"}) {
    SCOPED_TRACE(name);
    std::string words;
    for (const FinalSeen& f : finals(fabricated() / name, s, 1600))
      words += (words.empty() ? "" : " ") + f.text;
    EXPECT_EQ(words, "Hello world") << words;
  }
}

// The punctuation functions of the library the recognizer opened.
struct Punctuation {
  sherpa_api::CreateOnlinePunctuationFn create = nullptr;
  sherpa_api::DestroyOnlinePunctuationFn destroy = nullptr;
  sherpa_api::OnlinePunctuationAddPunctFn addPunct = nullptr;
  sherpa_api::OnlinePunctuationFreeTextFn freeText = nullptr;

  static const Punctuation& get() {
    static const Punctuation p = [] {
      Punctuation q;
      void* lib = ::dlopen(SherpaLibrary::get(nullptr)->path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) return q;
      q.create = reinterpret_cast<sherpa_api::CreateOnlinePunctuationFn>(
          ::dlsym(lib, sherpa_api::kCreateOnlinePunctuation));
      q.destroy = reinterpret_cast<sherpa_api::DestroyOnlinePunctuationFn>(
          ::dlsym(lib, sherpa_api::kDestroyOnlinePunctuation));
      q.addPunct = reinterpret_cast<sherpa_api::OnlinePunctuationAddPunctFn>(
          ::dlsym(lib, sherpa_api::kOnlinePunctuationAddPunct));
      q.freeText = reinterpret_cast<sherpa_api::OnlinePunctuationFreeTextFn>(
          ::dlsym(lib, sherpa_api::kOnlinePunctuationFreeText));
      return q;
    }();
    return p;
  }

  // Punctuates with the model in `dir`; nothing when it cannot be loaded.
  std::optional<std::string> run(const fs::path& dir, const std::string& text) const {
    const std::string model = (dir / "model.int8.onnx").string();
    const std::string vocab = (dir / "bpe.vocab").string();
    sherpa_api::OnlinePunctuationConfig c{};
    c.model.cnnBilstm = model.c_str();
    c.model.bpeVocab = vocab.c_str();
    c.model.numThreads = 1;
    c.model.provider = "cpu";
    const sherpa_api::OnlinePunctuation* p = create(&c);
    if (!p) return std::nullopt;
    const char* out = addPunct(p, text.c_str());
    std::optional<std::string> result;
    if (out) result = out;
    freeText(out);
    destroy(p);
    return result;
  }
};

TEST(FabricatedPunctuationModel, PunctuatesAndCasesKnownWords) {
  QUORVEL_REQUIRE_FABRICATED();
  const Punctuation& p = Punctuation::get();
  ASSERT_TRUE(p.create && p.destroy && p.addPunct && p.freeText);
  const fs::path dir = fabricated() / "punct";
  EXPECT_EQ(p.run(dir, "hello world how are you i am fine"),
            "Hello world. How are you? I am fine.");
  // Words the model knows nothing of are left as they are.
  EXPECT_EQ(p.run(dir, "zebra crossing"), "zebra crossing");
  // More than one sequence of 200 pieces: the model sees a batch of them.
  std::string many, expected;
  for (int i = 0; i < 150; ++i) {
    many += std::string(i ? " " : "") + "hello world";
    expected += std::string(i ? " " : "") + "Hello world.";
  }
  EXPECT_EQ(p.run(dir, many), expected);
}

// Our declaration of the configuration record matches the library's: distinctive values in each
// field come back in the configuration the library prints in debug mode.
TEST(SherpaPunctuationAbi, ConfigRecordMatchesTheLibrary) {
  QUORVEL_REQUIRE_FABRICATED();
  const Punctuation& p = Punctuation::get();
  ASSERT_TRUE(p.create);
  sherpa_api::OnlinePunctuationConfig c{};
  c.model.cnnBilstm = "/abi/cnn-bilstm.onnx";
  c.model.bpeVocab = "/abi/bpe.vocab";
  c.model.numThreads = 3;
  c.model.debug = 1;
  c.model.provider = "abi-provider";
  char path[] = "/tmp/quorvel-punct-abi-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  const sherpa_api::OnlinePunctuation* made = p.create(&c);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  EXPECT_EQ(made, nullptr);  // the files do not exist: refused, not loaded
  if (made) p.destroy(made);
  for (const char* expected :
       {"cnn_bilstm=\"/abi/cnn-bilstm.onnx\"", "bpe_vocab=\"/abi/bpe.vocab\"", "num_threads=3",
        "debug=True", "provider=\"abi-provider\""}) {
    EXPECT_NE(dump.find(expected), std::string::npos) << expected << " not in:\n" << dump;
  }
}

// Installs in-process here; the runtime proves in a child process.
class FabricatedInstall : public ::testing::Test {
 protected:
  using Outcome = std::variant<ModelInstallResult, InstallFailure>;

  void SetUp() override {
    QUORVEL_REQUIRE_FABRICATED();
    server_ = std::make_unique<testing::ModelTestServer>(fabricated(), dir_.path() / "requests.log");
    auto shipped = ModelCatalog::load(QUORVEL_SOURCE_DIR "/models/catalog.json");
    ASSERT_TRUE(std::holds_alternative<ModelCatalog>(shipped));
    catalog_ = std::get<ModelCatalog>(shipped);
  }
  Outcome install(const CatalogModel& m, ModelProof prove) {
    ModelInstallOptions o;
    o.spareBytes = 0;
    o.prove = std::move(prove);
    return ModelInstallation(m, dir_.path() / "store", o).run();
  }

  support::TempDir dir_{"quorvel-fabricated-install"};
  std::unique_ptr<testing::ModelTestServer> server_;
  ModelCatalog catalog_;
};

ModelProof decodesHello() {
  return [](const fs::path& dir, const CatalogModel&, std::stop_token) -> std::optional<std::string> {
    auto m = inspectSherpaModel(dir);
    if (auto* problem = std::get_if<SherpaModelProblem>(&m)) return problem->message;
    ToneScript s;
    s.silence(0.5).low(0.3).silence(1.0);
    const auto f = finals(dir, s, 1600);
    if (f.size() != 1 || f[0].text != "Hello") return "it did not hear the tone";
    return std::nullopt;
  };
}

// The shipped default English entry, its addresses pointed at the loopback server and its
// digests and sizes at the fabricated files, installs file by file and proves.
TEST_F(FabricatedInstall, TheDefaultEnglishEntryInstallsFileByFileAndProves) {
  CatalogModel m = *catalog_.defaultSpeechModel("en-US");
  for (CatalogFile& f : m.files) {
    const fs::path file = fabricated() / "zipformer2" / f.name;
    ASSERT_TRUE(fs::exists(file)) << f.name;
    f.url = server_->url("/files/zipformer2/" + f.name);
    f.size = fs::file_size(file);
    if (!f.sha256.empty()) f.sha256 = *sha256OfFile(file);
  }
  auto outcome = install(m, decodesHello());
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome))
      << std::get<InstallFailure>(outcome).message;
  const auto& r = std::get<ModelInstallResult>(outcome);
  ASSERT_EQ(r.files.size(), 4u);
  for (const InstalledFile& f : r.files) EXPECT_EQ(f.published, f.name != "tokens.txt") << f.name;
}

// The shipped punctuation entry, pointed at the fabricated model's release archive, keeps the
// int8 model and the vocabulary of it, and proves by punctuating.
TEST_F(FabricatedInstall, ThePunctuationEntryInstallsFromItsArchiveAndProves) {
  CatalogModel m = *catalog_.defaultPunctuationModel("en-US");
  const fs::path archive = fabricated() / "archives" / "fabricated-online-punct-en.tar.bz2";
  m.archive->url = server_->url("/files/archives/fabricated-online-punct-en.tar.bz2");
  m.archive->root = "fabricated-online-punct-en";
  m.archive->size = fs::file_size(archive);
  for (CatalogFile& f : m.files) f.size = fs::file_size(fabricated() / "punct" / f.name);
  auto outcome = install(m, [](const fs::path& dir, const CatalogModel&,
                               std::stop_token) -> std::optional<std::string> {
    if (Punctuation::get().run(dir, "how are you") != "How are you?") return "it did not punctuate";
    return std::nullopt;
  });
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome))
      << std::get<InstallFailure>(outcome).message;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(std::get<ModelInstallResult>(outcome).directory))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bpe.vocab", "install.json", "model.int8.onnx"}));
}

// A user's catalog line naming the NeMo model's release archive installs it whole and proves.
TEST_F(FabricatedInstall, AUsersLineNamingAStreamingCtcArchiveInstallsAndProves) {
  auto line = modelFromSourceLine(
      R"({"locale": "en-GB", "engine": "sherpa", "source": ")" +
          server_->url("/files/archives/fabricated-streaming-nemo-ctc-en.tar.bz2") + "\"}",
      "en-gb-neural");
  ASSERT_TRUE(std::holds_alternative<CatalogModel>(line));
  auto outcome = install(std::get<CatalogModel>(line), decodesHello());
  ASSERT_TRUE(std::holds_alternative<ModelInstallResult>(outcome))
      << std::get<InstallFailure>(outcome).message;
  EXPECT_TRUE(fs::exists(std::get<ModelInstallResult>(outcome).directory / "model.onnx"));
}

}  // namespace
}  // namespace quorvel::models
