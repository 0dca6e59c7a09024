// The neural recognizer through the real helper, as a host drives it: a catalog line naming a
// fabricated streaming model, its installation with progress, the exact finals and times of a
// synthetic signal, volatiles before them, hotwords flipping the transducer's choice, terms a CTC
// model cannot take, every broken model refused with an error while the helper keeps answering,
// and the library opened only once a neural session needs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "caption_engine/runtime/sherpa/sherpa_library.h"
#include "caption_engine/runtime/sherpa/sherpa_model_proof.h"
#include "helper_harness.h"
#include "tests/models/model_test_server.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

constexpr auto kWait = 60s;

fs::path models() { return QUORVEL_SHERPA_TEST_MODELS; }

// 16-bit mono 16 kHz WAV of silence, 440 Hz and 4 kHz bursts: (hz, seconds) pairs, hz 0 silence.
void writeToneWav(const fs::path& path, const std::vector<std::pair<int, double>>& script) {
  std::vector<int16_t> pcm;
  for (auto [hz, seconds] : script) {
    const int n = static_cast<int>(std::lround(seconds * 16000));
    for (int i = 0; i < n; ++i)
      pcm.push_back(
          hz ? static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * hz * i / 16000.0)))
             : 0);
  }
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

bool isEvent(const Json& m, const std::string& ev) {
  return m.value("t", "") == "evt" && m.value("ev", "") == ev;
}

std::vector<std::string> strings(const Json& a) {
  std::vector<std::string> out;
  for (const auto& v : a) out.push_back(v.get<std::string>());
  return out;
}

bool mapsSherpa(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libsherpa-onnx-c-api") != std::string::npos) return true;
  }
  return false;
}

class HelperSherpaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(models() / "ctc"))
      GTEST_SKIP() << "no fabricated models (python3-onnx missing)";
    if (!speech::SherpaLibrary::available())
      GTEST_SKIP() << "the sherpa-onnx library is not installed";
    std::string pattern = (fs::temp_directory_path() / "quorvel-sherpa-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir_ = pattern;
    writeToneWav(dir_ / "tones.wav",
                 {{0, 0.5}, {440, 0.3}, {0, 0.2}, {4000, 0.3}, {0, 1.5}, {440, 0.3}, {0, 0.6}});
  }
  void TearDown() override {
    if (h_) {
      EXPECT_TRUE(h_->invalidLines().empty());
      for (const auto& line : h_->logs()) EXPECT_EQ(line.rfind("[helper.mac] ", 0), 0u) << line;
    }
    h_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path store() const { return dir_ / "data" / "quorvel" / "models"; }
  void catalog(const std::string& locale, const fs::path& source) {
    fs::create_directories(store() / "catalog");
    std::ofstream(store() / "catalog" / (locale + ".json"))
        << Json{{"locale", locale}, {"engine", "sherpa"}, {"source", source.string()}}.dump();
  }
  HelperProcess& launch() {
    HelperProcess::Options o;
    o.extraEnv.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    // Verdicts on models are this test's own.
    o.extraEnv.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    h_ = std::make_unique<HelperProcess>(o);
    hello_ = h_->waitForEvent("hello", kWait).value_or(Json());
    EXPECT_TRUE(h_->waitForLog("[helper.mac] quorvel caption helper ready", kWait));
    return *h_;
  }
  Json request(const std::string& id, const std::string& op, const Json& args) {
    h_->sendLine(Json{{"id", id}, {"op", op}, {"args", args}});
    return h_->waitForReply(id, kWait).value_or(Json());
  }
  // Captions the tone file in a session and returns its segments' data, in order.
  std::vector<Json> caption(const std::string& sid, const std::string& locale,
                            const Json& terms = Json::array(), bool fast = true) {
    const size_t mark = h_->messageCount();
    Json reply =
        request("start-" + sid, "captionsStart",
                {{"sessionId", sid},
                 {"locale", locale},
                 {"terms", terms},
                 {"fast", fast},
                 {"source",
                  {{"kind", "file"}, {"path", (dir_ / "tones.wav").string()}, {"paced", false}}}});
    EXPECT_EQ(reply.value("t", ""), "ack") << reply.dump();
    EXPECT_TRUE(h_->waitForEvent("captionSourceEnded", kWait, mark)) << "the file never ended";
    Json stop = request("stop-" + sid, "captionsStop", {{"sessionId", sid}});
    EXPECT_EQ(stop.value("t", ""), "ack") << stop.dump();
    std::vector<Json> out;
    const auto all = h_->messages();
    for (size_t i = mark; i < all.size(); ++i)
      if (isEvent(all[i], "captionSegment")) out.push_back(all[i]["data"]);
    return out;
  }
  static std::vector<Json> finals(const std::vector<Json>& segs) {
    std::vector<Json> out;
    for (const auto& s : segs)
      if (s["kind"] == "final")
        out.push_back(
            Json{{"text", s["text"]}, {"tStartMs", s["tStartMs"]}, {"tEndMs", s["tEndMs"]}});
    return out;
  }

  fs::path dir_;
  std::unique_ptr<HelperProcess> h_;
  Json hello_;
};

// The two tone bursts, 0.5 s and 1.0 s in, make the first utterance; the endpoint after 0.6 s of
// silence closes it; the burst at 2.8 s is the second, closed at the end of the file. Times are
// those of the model's 40 ms frames, absolute although the recognizer's restart at the endpoint.
const Json kExpectedFinals =
    Json::array({{{"text", "Hello world"}, {"tStartMs", 520}, {"tEndMs", 1040}},
                 {{"text", "Hello"}, {"tStartMs", 2800}, {"tEndMs", 2840}}});

TEST_F(HelperSherpaE2E, ACatalogLineGivesNeuralCaptionsWithExactFinalsAndTimes) {
  catalog("en-US", models() / "transducer");
  catalog("fr-FR", models() / "ctc");
  HelperProcess& h = launch();
  ASSERT_EQ(hello_["data"]["captions"]["supported"], true) << hello_.dump();
  // en-US is installed (the system's pocketsphinx model) but the neural one is not yet.
  EXPECT_THAT(strings(hello_["data"]["captions"]["installedLocales"]), Contains("en-US"));
  EXPECT_THAT(strings(hello_["data"]["captions"]["installedLocales"]), Not(Contains("fr-FR")));
  EXPECT_FALSE(mapsSherpa(h.pid())) << "the helper opened the neural library at start-up";

  const size_t mark = h.messageCount();
  Json installed = request("i1", "captionsInstallLocale", {{"locale", "en-US"}});
  EXPECT_EQ(installed, (Json{{"t", "ack"}, {"id", "i1"}, {"result", {{"installed", true}}}}));
  auto progress = h.waitForEvent("captionAssetProgress", kWait, mark);
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["data"], (Json{{"locale", "en-US"}, {"fraction", 0.0}, {"done", false}}));
  EXPECT_TRUE(fs::exists(store() / "en-US" / "tokens.txt"));
  EXPECT_FALSE(mapsSherpa(h.pid())) << "installing opened the neural library";

  // The neural model wins over the system's pocketsphinx model of en-US.
  std::vector<Json> segs = caption("s1", "en-US");
  EXPECT_EQ(Json(finals(segs)), kExpectedFinals);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.front()["kind"], "volatile");
  EXPECT_EQ(segs.front()["text"], "hello");
  EXPECT_TRUE(mapsSherpa(h.pid()));

  // The CTC model gives the same words; installIfMissing installs it first.
  const size_t before = h.logCount();
  Json reply = request(
      "start-s2", "captionsStart",
      {{"sessionId", "s2"},
       {"locale", "fr-FR"},
       {"installIfMissing", true},
       {"terms", {"Quorvel"}},
       {"source", {{"kind", "file"}, {"path", (dir_ / "tones.wav").string()}, {"paced", false}}}});
  ASSERT_EQ(reply.value("t", ""), "ack") << reply.dump();
  EXPECT_TRUE(h.waitForLog(
      "[helper.mac] [captions] the streaming NeMo CTC takes no hotwords; the terms are ignored by "
      "the recognizer",
      kWait, before));
  EXPECT_TRUE(h.waitForEvent("captionSourceEnded", kWait, mark));
  EXPECT_EQ(request("stop-s2", "captionsStop", {{"sessionId", "s2"}}).value("t", ""), "ack");
}

TEST_F(HelperSherpaE2E, HotwordsFlipTheTransducersChoiceAndTakeTheHostsSpelling) {
  catalog("en-GB", models() / "transducer");
  HelperProcess& h = launch();
  ASSERT_EQ(request("i", "captionsInstallLocale", {{"locale", "en-GB"}}).value("t", ""), "ack");
  // "world" is ahead of "word" by a little; the hotword's bonus turns it round, and the text is
  // spelled as the host gave the term.
  EXPECT_EQ(Json(finals(caption("s1", "en-GB", Json::array({"WoRD"})))),
            Json::array({{{"text", "Hello WoRD"}, {"tStartMs", 520}, {"tEndMs", 1040}},
                         {{"text", "Hello"}, {"tStartMs", 2800}, {"tEndMs", 2840}}}));
  EXPECT_EQ(Json(finals(caption("s2", "en-GB"))), kExpectedFinals);
  (void)h;
}

fs::path hostileModels() { return QUORVEL_SHERPA_HOSTILE_MODELS; }

// Every broken model is refused while the helper keeps answering: through a catalog line, its
// installation fails (a neural model counts as installed only once it has been checked and tried
// in a separate process); already in the store, its start fails (files missing: the model is
// missing). The hostile ones once ended the helper: an unparsable metadata value (status 255), a
// graph that does not match its model type or lacks an output, a joiner that scores too few
// tokens (SIGSEGV), a broken bpe.vocab (the recognizer's own exit), a tensor of gigabytes.
TEST_F(HelperSherpaE2E, BrokenModelsGiveErrorsAndTheHelperKeepsAnswering) {
  struct Case {
    fs::path dir;
    bool missing;  // files are missing, rather than broken
  };
  std::vector<Case> cases;
  for (const char* dir : {"missing-metadata-key", "tokens-without-blank", "offline-model",
                          "vocabulary-mismatch", "no-model-type", "unknown-model-type",
                          "encoder-missing-key", "not-onnx", "truncated-onnx", "malformed-tokens"})
    cases.push_back({models() / "broken" / dir, false});
  cases.push_back({models() / "broken" / "missing-joiner", true});
  cases.push_back({models() / "broken" / "missing-tokens", true});
  for (const char* dir :
       {"empty-metadata-value", "negative-metadata-value", "huge-metadata-value",
        "zero-chunk-shift", "letters-chunk-length", "huge-layer-count", "model-type-swapped",
        "encoder-output-removed", "ctc-output-removed", "tampered-reshape-constant",
        "tampered-encoder-constant", "joiner-scores-too-few", "broken-bpe-vocab"})
    cases.push_back({hostileModels() / dir, false});
  if (speech::sherpaModelCheckLimitsMemory())
    cases.push_back({hostileModels() / "memory-runs-away", false});

  // Locales xaa-AA, xab-AA, ... through the catalog, and qaa-AA, qab-AA, ... already in the
  // store (languages of their own, so that none stands in for another).
  auto locale = [](size_t i, bool inStore) {
    return std::string(inStore ? "q" : "x") + char('a' + i / 26) + char('a' + i % 26) + "-AA";
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    catalog(locale(i, false), cases[i].dir);
    const fs::path installed = store() / locale(i, true);
    fs::create_directories(installed);
    for (const auto& e : fs::directory_iterator(cases[i].dir))
      fs::copy(e.path(), installed / e.path().filename());
    std::ofstream(installed / "model.json")
        << Json{{"locale", locale(i, true)}, {"engine", "sherpa"}}.dump();
  }
  HelperProcess& h = launch();
  for (size_t i = 0; i < cases.size(); ++i) {
    for (bool inStore : {false, true}) {
      const std::string l = locale(i, inStore);
      SCOPED_TRACE(cases[i].dir.filename().string() + (inStore ? " in the store" : " installed"));
      Json reply =
          request("b-" + l, "captionsStart",
                  {{"sessionId", l},
                   {"locale", l},
                   {"installIfMissing", true},
                   {"source", {{"kind", "file"}, {"path", (dir_ / "tones.wav").string()}}}});
      EXPECT_EQ(reply.value("t", ""), "err") << reply.dump();
      const bool startFails = inStore && !cases[i].missing;
      EXPECT_EQ(reply.value("code", ""),
                startFails ? "CAPTIONS_START_FAILED" : "CAPTIONS_MODEL_MISSING")
          << reply.dump();
      EXPECT_NE(reply.value("message", "").find(l), std::string::npos) << reply.dump();
      Json status = request("q-" + l, "captionsStatus", Json::object());
      EXPECT_EQ(status.value("t", ""), "ack") << "the helper stopped answering";
    }
    EXPECT_FALSE(fs::exists(store() / locale(i, false))) << "a broken model was installed";
  }
  EXPECT_FALSE(h.waitForExit(0ms).has_value());
}

fs::path catalogModels() { return QUORVEL_CATALOG_TEST_MODELS; }

// The catalog the program offers, as a user without a catalog line of their own meets it: a
// locale no model serves is supported, a nearby tag installs its default model and punctuation
// model from the network with progress, and the downloaded models caption it; a later helper
// finds them installed.
TEST_F(HelperSherpaE2E, AnOfferedLocaleDownloadsItsDefaultModelAndCaptionsWithIt) {
  const fs::path zipformer = catalogModels() / "zipformer2";
  if (!fs::exists(zipformer)) GTEST_SKIP() << "no fabricated catalog models";
  models::testing::ModelTestServer server(catalogModels(), dir_ / "requests.log");
  using models::testing::offeredModel;
  const Json model = offeredModel(server, catalogModels(), "zipformer2", "fabricated-zipformer2-fr",
                                  "streaming-transducer", "fr-FR");
  const Json& files = model["files"];
  const std::string catalog = models::testing::writeCatalog(
      dir_ / "offered.json",
      {model, offeredModel(server, catalogModels(), "punct", "fabricated-punct-fr", "punctuation",
                           "fr-FR")});

  HelperProcess::Options o;
  o.extraEnv = {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                "QUORVEL_CATALOG=" + catalog};
  h_ = std::make_unique<HelperProcess>(o);
  HelperProcess& h = *h_;
  hello_ = h.waitForEvent("hello", kWait).value_or(Json());
  const Json& captions = hello_["data"]["captions"];
  EXPECT_THAT(strings(captions["supportedLocales"]), Contains("fr-FR")) << hello_.dump();
  EXPECT_THAT(strings(captions["installedLocales"]), Not(Contains("fr-FR")));
  EXPECT_FALSE(mapsSherpa(h.pid())) << "the helper opened the neural library at start-up";

  const size_t mark = h.messageCount();
  Json installed = request("i1", "captionsInstallLocale", {{"locale", "fr-CA"}});
  EXPECT_EQ(installed, (Json{{"t", "ack"}, {"id", "i1"}, {"result", {{"installed", true}}}}));
  std::vector<Json> progress;
  for (const auto& m : h.messages())
    if (isEvent(m, "captionAssetProgress")) progress.push_back(m["data"]);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), (Json{{"locale", "fr-FR"}, {"fraction", 0.0}, {"done", false}}));
  EXPECT_EQ(progress.back(), (Json{{"locale", "fr-FR"}, {"fraction", 1.0}, {"done", true}}));
  EXPECT_GE(server.requests().size(), files.size());
  (void)mark;

  // Its finals come out punctuated and cased by the locale's punctuation model, installed with
  // it; the volatile words do not.
  std::vector<Json> segs = caption("s1", "fr-CA");
  EXPECT_EQ(Json(finals(segs)),
            Json::array({{{"text", "Hello world."}, {"tStartMs", 520}, {"tEndMs", 1040}},
                         {{"text", "Hello"}, {"tStartMs", 2800}, {"tEndMs", 2840}}}));
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.front()["text"], "hello");

  // Installed for good: a new helper lists it and does not download it again.
  h_.reset();
  const size_t requests = server.requests().size();
  h_ = std::make_unique<HelperProcess>(o);
  hello_ = h_->waitForEvent("hello", kWait).value_or(Json());
  EXPECT_THAT(strings(hello_["data"]["captions"]["installedLocales"]), Contains("fr-FR"));
  EXPECT_EQ(request("i2", "captionsInstallLocale", {{"locale", "fr-FR"}}).value("t", ""), "ack");
  EXPECT_EQ(server.requests().size(), requests);
}

// A download under way gives way at once: the end of the host's input ends the helper without
// waiting for it, and a stop of a start that is installing its model ends the start.
TEST_F(HelperSherpaE2E, TheEndOfInputAndAStopCancelADownloadUnderWay) {
  if (!fs::exists(catalogModels() / "zipformer2")) GTEST_SKIP() << "no fabricated catalog models";
  models::testing::ModelTestServer server(catalogModels(), dir_ / "requests.log");
  // A hundred bytes a second: minutes for the model.
  const std::string catalog = models::testing::writeCatalog(
      dir_ / "offered.json",
      {models::testing::offeredModel(server, catalogModels(), "zipformer2", "fabricated-slow-fr",
                                     "streaming-transducer", "fr-FR", "/slow/100/")});
  HelperProcess::Options o;
  o.extraEnv = {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                "QUORVEL_CATALOG=" + catalog};

  {
    h_ = std::make_unique<HelperProcess>(o);
    ASSERT_TRUE(h_->waitForEvent("hello", kWait));
    const size_t mark = h_->messageCount();
    h_->sendLine(Json{{"id", "i"}, {"op", "captionsInstallLocale"}, {"args", {{"locale", "fr-FR"}}}});
    ASSERT_TRUE(h_->waitFor(
        [](const Json& m) {
          return isEvent(m, "captionAssetProgress") && m["data"]["fraction"].get<double>() > 0;
        },
        kWait, mark))
        << "the download never began";
    const auto closedAt = std::chrono::steady_clock::now();
    h_->closeStdin();
    const auto status = h_->waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << "the helper waited for the download";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 5s);
    h_.reset();
  }

  HelperProcess& h = *(h_ = std::make_unique<HelperProcess>(o));
  ASSERT_TRUE(h.waitForEvent("hello", kWait));
  const size_t mark = h.messageCount();
  h.sendLine(Json{{"id", "go"},
                  {"op", "captionsStart"},
                  {"args",
                   {{"sessionId", "s"},
                    {"locale", "fr-FR"},
                    {"installIfMissing", true},
                    {"source",
                     {{"kind", "file"}, {"path", (dir_ / "tones.wav").string()}, {"paced", false}}}}}});
  ASSERT_TRUE(h.waitFor(
      [](const Json& m) {
        return isEvent(m, "captionAssetProgress") && m["data"]["fraction"].get<double>() > 0;
      },
      kWait, mark));
  const auto stoppedAt = std::chrono::steady_clock::now();
  Json stop = request("halt", "captionsStop", {{"sessionId", "s"}});
  EXPECT_EQ(stop.value("t", ""), "ack") << stop.dump();
  const auto started = h.waitForReply("go", 30s);
  ASSERT_TRUE(started) << "the start went on installing after its stop";
  EXPECT_EQ(started->value("t", ""), "err") << started->dump();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);
  // The transfer ended too: what was downloaded so far is kept for a later resume, and grows no
  // more.
  const fs::path downloaded = dir_ / "data" / "quorvel" / "models" / "downloaded";
  auto partialBytes = [&] {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(downloaded / ".partial", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
  };
  std::this_thread::sleep_for(500ms);
  const uintmax_t kept = partialBytes();
  EXPECT_GT(kept, 0u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(partialBytes(), kept) << "the download went on after the stop";
  EXPECT_FALSE(fs::exists(downloaded / "fabricated-slow-fr"));
}

}  // namespace
}  // namespace quorvel::testing
