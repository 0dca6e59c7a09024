// The model catalog: the shipped catalog reads and names a default model for each language it
// serves, locale tags find their defaults as nearby tags do, every malformed or hostile entry is
// refused with a message naming it, and a user's catalog line naming an archive's address
// becomes a model.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <variant>

#include "caption_engine/models/model_catalog.h"

namespace quorvel::models {
namespace {

namespace fs = std::filesystem;

// Loads the catalog from the source tree and turns a CatalogProblem into a runtime_error, so a
// broken catalog fails the calling test with the catalog's own message instead of an opaque
// bad_variant_access from std::get.
ModelCatalog shipped() {
  auto c = ModelCatalog::load(QUORVEL_SOURCE_DIR "/models/catalog.json");
  if (auto* p = std::get_if<CatalogProblem>(&c)) throw std::runtime_error(p->message);
  return std::get<ModelCatalog>(c);
}

TEST(ShippedCatalog, ReadsAndEveryEntryIsWhole) {
  const ModelCatalog c = shipped();
  ASSERT_GE(c.models().size(), 8u);
  for (const CatalogModel& m : c.models()) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(m.description.empty());
    EXPECT_FALSE(m.license.empty());
    EXPECT_FALSE(m.languages.empty());
    EXPECT_FALSE(m.locales.empty());
    // Everything is fetched over HTTPS, with a size to cap it by.
    if (m.archive) {
      EXPECT_EQ(m.archive->url.rfind("https://", 0), 0u);
      // The last eight characters are exactly the length of ".tar.bz2", so this compares the
      // address's suffix.
      EXPECT_EQ(m.archive->url.substr(m.archive->url.size() - 8), ".tar.bz2");
      // The archive's top directory must bear the model's name, so that unpacking yields a
      // directory named for the model.
      EXPECT_EQ(m.archive->root, m.name);
      // The archive's declared size is the cap for its download and must be at least what
      // installedSize() reports for the model's files.
      EXPECT_GE(m.archive->size, m.installedSize());
    }
    for (const CatalogFile& f : m.files) {
      // Only standalone files need an address of their own; the parse test refuses a file address
      // beside an archive, so archived models' files carry none.
      if (!m.archive) {
        EXPECT_EQ(f.url.rfind("https://", 0), 0u) << f.name;
      }
      EXPECT_GT(f.size, 0u) << f.name;
    }
    EXPECT_GT(m.downloadSize(), 0u);
    // The files each kind of model needs are named by their roles.
    std::vector<const char*> roles;
    // An unspecified kind records a failure and leaves the role list empty, so the role loop below
    // checks nothing for that model.
    switch (m.kind) {
      case ModelKind::streamingTransducer:
        roles = {"encoder", "decoder", "joiner", "tokens"};
        break;
      case ModelKind::streamingCtc:
        roles = {"model", "tokens"};
        break;
      case ModelKind::punctuation:
        roles = {"model", "bpeVocab"};
        break;
      case ModelKind::unspecified:
        ADD_FAILURE() << "no kind";
    }
    // fileWithRole returns nullptr when no file of the model has that role.
    for (const char* role : roles) EXPECT_NE(m.fileWithRole(role), nullptr) << role;
  }
}

// Each language with a published streaming model has a default, and nearby tags find it.
TEST(ShippedCatalog, DefaultsForLocalesAndNearbyTags) {
  const ModelCatalog c = shipped();
  struct Case {
    const char* tag;
    const char* model;
  } cases[] = {
      {"en-US", "sherpa-onnx-streaming-zipformer-en-2023-06-26"},
      {"EN-us", "sherpa-onnx-streaming-zipformer-en-2023-06-26"},
      {"en-GB", "sherpa-onnx-streaming-zipformer-en-2023-06-26"},
      {"en", "sherpa-onnx-streaming-zipformer-en-2023-06-26"},
      {"fr-CA", "sherpa-onnx-streaming-zipformer-fr-2023-04-14"},
      {"ko-KR", "sherpa-onnx-streaming-zipformer-korean-2024-06-16"},
      {"zh-CN", "sherpa-onnx-streaming-zipformer-multi-zh-hans-2023-12-12"},
      {"zh-TW", "sherpa-onnx-streaming-zipformer-multi-zh-hans-2023-12-12"},
      {"bn-IN", "sherpa-onnx-streaming-zipformer-bn-vosk-2026-02-09"},
      {"ru-RU", "sherpa-onnx-streaming-t-one-russian-2025-09-08"},
  };
  for (const Case& k : cases) {
    // Tags match case-insensitively ("EN-us"), and a tag whose region has no model of its own
    // falls back to its language: "en-GB" and bare "en" reach the en-US model, and "zh-TW" reaches
    // the zh-hans one.
    const CatalogModel* m = c.defaultSpeechModel(k.tag);
    ASSERT_NE(m, nullptr) << k.tag;
    EXPECT_EQ(m->name, k.model) << k.tag;
  }
  // A language with no streaming model gets nullptr, and so does the empty tag, rather than any
  // model.
  EXPECT_EQ(c.defaultSpeechModel("de-DE"), nullptr);
  EXPECT_EQ(c.defaultSpeechModel(""), nullptr);
  // Punctuation is English only, and never a speech model.
  ASSERT_NE(c.defaultPunctuationModel("en-AU"), nullptr);
  EXPECT_EQ(c.defaultPunctuationModel("en-AU")->kind, ModelKind::punctuation);
  EXPECT_EQ(c.defaultPunctuationModel("fr-FR"), nullptr);
  // The default English model is the int8 zipformer transducer with published digests, and a
  // smaller English model is there for slow machines.
  const CatalogModel* en = c.defaultSpeechModel("en-US");
  EXPECT_EQ(en->kind, ModelKind::streamingTransducer);
  // The encoder file's name carries ".int8.", marking the int8 build.
  EXPECT_NE(en->fileWithRole("encoder")->name.find(".int8."), std::string::npos);
  // Sixty-four characters is the hex length of a SHA-256 digest, so the encoder has a published
  // digest.
  EXPECT_EQ(en->fileWithRole("encoder")->sha256.size(), 64u);
  const CatalogModel* small = c.find("sherpa-onnx-streaming-zipformer-en-20M-2023-02-17");
  ASSERT_NE(small, nullptr);
  EXPECT_LT(small->installedSize(), en->installedSize());
  // Supported locales are listed once each, sorted.
  const auto locales = c.speechLocales();
  EXPECT_TRUE(std::is_sorted(locales.begin(), locales.end()));
  // A set drops repeated tags, so its size equals the list's size only if each locale appears
  // once.
  EXPECT_EQ(std::set<std::string>(locales.begin(), locales.end()).size(), locales.size());
  // "bn-BD" is listed although the default case above used "bn-IN", so one model's locales are all
  // listed.
  for (const char* tag : {"en-US", "fr-FR", "ko-KR", "zh-CN", "bn-BD", "ru-RU"})
    EXPECT_NE(std::find(locales.begin(), locales.end(), tag), locales.end()) << tag;
}

// Builds a one-model catalog with every required model field; `fields` is spliced in after the
// comma that follows description, so it must be JSON members with no leading comma.
std::string withModel(const std::string& fields) {
  return R"({"catalog": 1, "models": [{"name": "m", "languages": ["en"], "locales": ["en-US"],
    "engine": "sherpa-onnx", "kind": "streaming-ctc", "license": "MIT", "description": "d",)" +
         fields + "}]}";
}

// A single ten-byte file, which is why downloadSize() below is 10.
const std::string kGoodFiles =
    R"("files": [{"name": "model.onnx", "url": "https://h/model.onnx", "size": 10}])";

TEST(ModelCatalogParse, AWellFormedModelReads) {
  auto c = ModelCatalog::parse(withModel(kGoodFiles));
  ASSERT_TRUE(std::holds_alternative<ModelCatalog>(c)) << std::get<CatalogProblem>(c).message;
  const CatalogModel& m = std::get<ModelCatalog>(c).models().front();
  EXPECT_EQ(m.kind, ModelKind::streamingCtc);
  EXPECT_EQ(m.files.front().url, "https://h/model.onnx");
  EXPECT_EQ(m.downloadSize(), 10u);
}

TEST(ModelCatalogParse, MalformedAndHostileEntriesAreRefusedByName) {
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"[1, 2]", "not a JSON object"},
      {"{\"models\": 3}", "no list of models"},
      {"{\"models\": [", "not valid JSON"},
      {withModel(R"("files": [])"), "at least one file"},
      {withModel(R"("files": [{"name": "../x", "url": "https://h/x"}])"), "leaves the model"},
      {withModel(R"("files": [{"name": "/etc/x", "url": "https://h/x"}])"), "leaves the model"},
      {withModel(R"("files": [{"name": "a//b", "url": "https://h/x"}])"), "leaves the model"},
      {withModel(R"("files": [{"name": "x", "url": "ftp://h/x"}])"), "not an http, https or file"},
      {withModel(R"("files": [{"name": "x"}])"), "url is missing"},
      {withModel(R"("files": [{"name": "x", "url": "https://h/x", "size": -1}])"),
       "not a byte count"},
      {withModel(R"("files": [{"name": "x", "url": "https://h/x", "sha256": "abc"}])"),
       "not 64 hex digits"},
      {withModel(R"("files": [{"name": "x", "url": "https://h/x"}, {"name": "x", "url": "https://h/y"}])"),
       "listed twice"},
      {withModel(R"("archive": {"url": "https://h/a.tar.bz2", "root": "../up"}, )" + kGoodFiles),
       "leaves the archive"},
      {withModel(R"("archive": {"url": "https://h/a.tar.bz2"}, )" + kGoodFiles),
       "address of its own beside the archive"},
      {withModel(R"("defaultFor": ["english"], )" + kGoodFiles), "not a locale tag"},
  };
  for (const Case& k : cases) {
    auto c = ModelCatalog::parse(k.text);
    // Streaming the input makes a wrongly accepted case name itself.
    ASSERT_TRUE(std::holds_alternative<CatalogProblem>(c)) << k.text;
    EXPECT_NE(std::get<CatalogProblem>(c).message.find(k.says), std::string::npos)
        << std::get<CatalogProblem>(c).message;
  }
  // The model's own fields.
  auto bad = [](const std::string& from, const std::string& to) {
    std::string t = withModel(kGoodFiles);
    // "\"name\": \"m\"" matches only the model's name, since the file's name continues
    // "model.onnx" without a closing quote after the m.
    t.replace(t.find(from), from.size(), to);
    return std::get<CatalogProblem>(ModelCatalog::parse(t)).message;
  };
  EXPECT_NE(bad("\"name\": \"m\"", "\"name\": \"../m\"").find("cannot name a directory"),
            std::string::npos);
  EXPECT_NE(bad("streaming-ctc", "offline-ctc").find("\"offline-ctc\""), std::string::npos);
  EXPECT_NE(bad("sherpa-onnx", "whisper").find("engine"), std::string::npos);
  // Removing the comma together with the field keeps the JSON valid, so only the missing license
  // is refused.
  EXPECT_NE(bad("\"license\": \"MIT\",", "").find("license is missing"), std::string::npos);
  // A second model of the same name.
  std::string twice = withModel(kGoodFiles);
  // From the model object's opening brace to the end of the text, which is the model followed by
  // the closing "]}".
  const std::string model = twice.substr(twice.find("{\"name\""));
  // Dropping the last two characters leaves the model object alone; inserting it before the list's
  // closing bracket turns [{A}]} into [{A},{A}]}.
  twice.insert(twice.rfind(']'), "," + model.substr(0, model.size() - 2));
  EXPECT_NE(std::get<CatalogProblem>(ModelCatalog::parse(twice)).message.find("earlier model"),
            std::string::npos);
}

// Nesting is refused beyond 64 levels before anything is built of it; a line of 40,000 brackets
// (which once overflowed the stack of a parse) is refused the same way.
TEST(ModelCatalogParse, NestingDeeperThanSixtyFourLevelsIsRefused) {
  // The object is level one, so levels - 1 brackets around 1 give `levels` levels: nested(3) is
  // {"models": [], "x": [[1]]}.
  auto nested = [](int levels) {
    std::string inner = "1";
    for (int i = 1; i < levels; ++i) inner = "[" + inner + "]";
    return "{\"models\": [], \"x\": " + inner + "}";  // the object is the first level
  };
  // Exactly the limit parses; one level more is refused.
  ASSERT_TRUE(std::holds_alternative<ModelCatalog>(ModelCatalog::parse(nested(kMaxCatalogDepth))));
  auto deep = ModelCatalog::parse(nested(kMaxCatalogDepth + 1));
  ASSERT_TRUE(std::holds_alternative<CatalogProblem>(deep));
  EXPECT_NE(std::get<CatalogProblem>(deep).message.find("deeper than 64"), std::string::npos);
  // Forty thousand nested empty lists as the models value, refused by depth before anything is
  // built.
  auto huge = ModelCatalog::parse("{\"models\": " + std::string(40000, '[') +
                                  std::string(40000, ']') + "}");
  ASSERT_TRUE(std::holds_alternative<CatalogProblem>(huge));
  EXPECT_NE(std::get<CatalogProblem>(huge).message.find("deeper than 64"), std::string::npos);
}

TEST(UserCatalogLine, AnArchiveAddressBecomesAModelUnpackedWhole) {
  // The engine word "sherpa" is accepted here, unlike in the shipped catalog, and the digest is
  // given partly in upper case.
  auto m = modelFromSourceLine(
      R"({"locale": "fr-CA", "engine": "sherpa", "source": "https://h/fr.tar.bz2",
          "sha256": "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789", "size": 99})",
      "fr-ca-neural");
  ASSERT_TRUE(std::holds_alternative<CatalogModel>(m)) << std::get<CatalogProblem>(m).message;
  const CatalogModel& model = std::get<CatalogModel>(m);
  EXPECT_EQ(model.name, "fr-ca-neural");
  ASSERT_TRUE(model.archive);
  EXPECT_EQ(model.archive->url, "https://h/fr.tar.bz2");
  // The digest is kept in lower case, so "ABCDEF" reads back as "abcdef".
  EXPECT_EQ(model.archive->sha256.substr(0, 6), "abcdef");
  EXPECT_EQ(model.archive->size, 99u);
  // A user's archive lists no files; it is unpacked whole.
  EXPECT_TRUE(model.files.empty());
  EXPECT_EQ(model.locales, std::vector<std::string>{"fr-CA"});
  // The language is taken from the locale's first part: "fr-CA" gives "fr".
  EXPECT_EQ(model.languages, std::vector<std::string>{"fr"});
  // A file address is accepted, and so is a line with no engine.
  EXPECT_TRUE(std::holds_alternative<CatalogModel>(
      modelFromSourceLine(R"({"locale": "de-DE", "source": "file:///srv/de.tar.bz2"})", "de")));

  struct Case {
    const char* line;
    const char* says;
  } refused[] = {
      {R"({"locale": "en-GB", "source": "/opt/models/en-gb"})", "not an http, https or file"},
      {R"({"locale": "en-GB", "source": "https://h/a.tar.bz2", "engine": "pocketsphinx"})",
       "cannot install from an address"},
      {R"({"source": "https://h/a.tar.bz2"})", "locale is missing"},
      {R"({"locale": "en-GB", "source": "https://h/a.tar.bz2", "name": "../x"})",
       "cannot name a directory"},
  };
  for (const Case& k : refused) {
    // Each line is given the same fallback name "x"; the last case shows a name inside the line is
    // checked on its own.
    auto r = modelFromSourceLine(k.line, "x");
    ASSERT_TRUE(std::holds_alternative<CatalogProblem>(r)) << k.line;
    EXPECT_NE(std::get<CatalogProblem>(r).message.find(k.says), std::string::npos)
        << std::get<CatalogProblem>(r).message;
  }
}

// Reading the catalog and choosing models loads neither the download nor the archive library: a
// helper that never installs never maps them.
TEST(ModelCatalogPaths, ReadingTheCatalogLoadsNeitherLibcurlNorLibarchive) {
  const ModelCatalog c = shipped();
  ASSERT_NE(c.defaultSpeechModel("fr-CA"), nullptr);
  (void)modelFromSourceLine(R"({"locale": "fr-CA", "source": "https://h/a.tar.bz2"})", "x");
  // /proc/self/maps lists every file mapped into this process, shared libraries included, so a
  // library's absence from it shows it was not loaded.
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
  EXPECT_EQ(mapped.find("libarchive"), std::string::npos);
}

TEST(ModelCatalogPaths, TheBuildTreeHoldsTheShippedCatalogWhereProgramsLookForIt) {
  // Programs in build/bin look in build/share/quorvel, as installed ones look in share/quorvel
  // (from /usr/bin and from /usr/libexec/quorvel alike).
  const auto paths = ModelCatalog::shippedPaths();
  // The build tree's share/quorvel path must be among the places programs search for the catalog.
  EXPECT_NE(std::find(paths.begin(), paths.end(),
                      fs::path(QUORVEL_BINARY_DIR) / "share" / "quorvel" / "catalog.json"),
            paths.end());
  auto copy = ModelCatalog::load(QUORVEL_BINARY_DIR "/share/quorvel/catalog.json");
  ASSERT_TRUE(std::holds_alternative<ModelCatalog>(copy));
  // The copy in the build tree must hold as many models as the source catalog.
  EXPECT_EQ(std::get<ModelCatalog>(copy).models().size(), shipped().models().size());
}

}  // namespace
}  // namespace quorvel::models
