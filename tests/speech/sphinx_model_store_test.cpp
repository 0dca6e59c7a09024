// Locales, the model catalog and store, installation with progress, and reservations, on a
// temporary data directory (XDG_DATA_HOME) with a relabelled copy of the en-US model.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "caption_engine/models/model_store_installation.h"
#include "caption_engine/runtime/sphinx/sphinx_speech_service.h"
#include "speech_test_support.h"

namespace quorvel::speech {
namespace {

using namespace quorvel::speech::testing;
using models::ModelStore;
using models::ModelStoreInstallation;

// Members are built in declaration order, so the scoped data home exists before the service is
// constructed and is destroyed after it.
class SphinxModelStoreTest : public ::testing::Test {
 protected:
  ScopedDataHome home;
  TempDir sources;
  SphinxSpeechService service;  // reads XDG_DATA_HOME at each use

  // Passes the locale exactly as given, with empty options, so the tests can pass loose forms such
  // as "xx_xt" and check that the service resolves them itself.
  std::shared_ptr<SpeechTranscriber> transcriber(const std::string& locale) {
    return service.makeTranscriber(locale, {});
  }
  // Sorts the names so that comparisons do not depend on directory iteration order; with the
  // error_code overload, a store directory that does not exist gives an empty list instead of
  // throwing.
  std::vector<std::string> storeEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home.store(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// With no catalog file at all, en-US is both supported and installed; tags that differ only in
// separator, case or a codeset suffix map to it, but the bare language "en" does not match.
TEST_F(SphinxModelStoreTest, EnUsComesFromTheSystemPackage) {
  EXPECT_EQ(service.supportedLocales(), std::vector<std::string>{"en-US"});
  EXPECT_EQ(service.installedLocales(), std::vector<std::string>{"en-US"});
  for (const char* tag : {"en-US", "en_US", "EN-us", "en-US.UTF-8"}) {
    EXPECT_EQ(service.supportedLocale(tag), "en-US") << tag;
  }
  EXPECT_EQ(service.supportedLocale("en"), std::nullopt);
  EXPECT_EQ(service.supportedLocale("de-DE"), std::nullopt);
  // A null request is how the inventory reports that nothing needs installing.
  EXPECT_EQ(service.assetInventory().assetInstallationRequest(*transcriber("en-US")), nullptr)
      << "nothing is missing for en-US";
}

// The catalog written under `other` is invisible until XDG_DATA_HOME points there, which shows the
// store path is resolved on each call rather than captured when the service was built.
TEST_F(SphinxModelStoreTest, StoreLocationIsReadAtUseTime) {
  TempDir other;
  writeCatalogEntry(other.path() / "quorvel" / "models", "fr-FR", sources.path());
  EXPECT_EQ(service.supportedLocale("fr-FR"), std::nullopt);
  setenv("XDG_DATA_HOME", other.path().c_str(), 1);
  EXPECT_EQ(service.supportedLocale("fr_fr"), "fr-FR");
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: the home default applies
  EXPECT_EQ(ModelStore::defaultDirectory().filename(), "models");
  EXPECT_NE(ModelStore::defaultDirectory().string().find(".local/share/quorvel/models"),
            std::string::npos);
}

// Only the xx-XT and en-GB entries are valid; the other files are malformed JSON, a locale with
// path characters, a dictionary path leaving the source, a top-level array, a document nested too
// deeply, and a duplicate of the system locale.
TEST_F(SphinxModelStoreTest, CatalogFilesAddSupportedLocalesAndBadOnesAreSkipped) {
  writeCatalogEntry(home.store(), "xx-XT", sources.path() / "xx");
  writeCatalogEntry(home.store(), "en-GB", sources.path() / "gb");
  writeText(home.store() / "catalog" / "broken.json", "{\"locale\": ");
  writeText(home.store() / "catalog" / "bad-locale.json",
            "{\"locale\": \"../evil\", \"source\": \"/tmp\"}");
  writeText(home.store() / "catalog" / "escape.json",
            "{\"locale\": \"de-DE\", \"source\": \"/tmp\", \"dictionary\": \"../../etc/passwd\"}");
  writeText(home.store() / "catalog" / "array.json", "[1, 2]");
  // Nested past the limit, with the entry's keys around it: skipped unread (a parse recursing
  // through 200,000 levels could end the process).
  writeText(home.store() / "catalog" / "deep.json",
            "{\"locale\": \"fr-FR\", \"source\": \"/tmp\", \"x\": " +
                std::string(200'000, '[') + std::string(200'000, ']') + ", \"y\": 0}");
  // "en_us" canonicalizes to the system en-US, so the expected list below still holds en-US only
  // once, and its bogus source does not make en-US uninstalled.
  writeText(home.store() / "catalog" / "zz-en.json",
            "{\"locale\": \"en_us\", \"source\": \"/nowhere\"}");
  // The expected order puts the system en-US first, then en-GB before xx-XT; catalog locales count
  // as supported but stay out of installedLocales until they are copied.
  EXPECT_EQ(service.supportedLocales(), (std::vector<std::string>{"en-US", "en-GB", "xx-XT"}));
  EXPECT_EQ(service.installedLocales(), std::vector<std::string>{"en-US"});
  EXPECT_EQ(service.supportedLocale("EN_gb"), "en-GB");
}

TEST_F(SphinxModelStoreTest, InstallingCopiesTheModelWithProgressAndAtomically) {
  // The source is the en-US model under a new label, so its byte count can be computed from
  // kEnUsModel below.
  fs::path source = makeRelabelledEnUsSource(sources.path() / "xx");
  writeCatalogEntry(home.store(), "xx-XT", source);
  // The underscore, lower-case tag still resolves to the catalog entry, and because the model is
  // not installed yet the request is non-null and starts at 0.
  auto request = service.assetInventory().assetInstallationRequest(*transcriber("xx_xt"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->fractionCompleted(), 0.0);

  // Progress read from another thread while the copy runs: it only grows and stays in [0, 1].
  std::atomic<bool> done{false};
  // Only the watcher thread writes `seen`, and it is read only after join(), so it needs no lock;
  // the atomic `done` is the one value both threads touch while the copy runs.
  std::vector<double> seen;
  std::jthread watcher([&] {
    while (!done.load()) {
      seen.push_back(request->fractionCompleted());
      std::this_thread::yield();
    }
  });
  // The catch turns an error into a test failure, so `done = true` is still reached; an escaping
  // exception would leave the watcher looping, and its destructor's join would never return.
  try {
    request->downloadAndInstall();
  } catch (const models::ModelStoreError& e) {
    ADD_FAILURE() << e.what();
  }
  done = true;
  watcher.join();

  EXPECT_EQ(request->fractionCompleted(), 1.0);
  // Each consecutive pair of samples must be non-decreasing and within [0, 1].
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1], seen[i]);
    EXPECT_GE(seen[i], 0.0);
    EXPECT_LE(seen[i], 1.0);
  }
  // bytesTotal and bytesCopied exist only on the concrete installation type, so the cast also
  // checks which type the inventory returned.
  auto* installation = dynamic_cast<ModelStoreInstallation*>(request.get());
  ASSERT_NE(installation, nullptr);
  // The expected total sums the language model file, the dictionary and every file directly inside
  // the en-us acoustic directory.
  uint64_t expected =
      fs::file_size(kEnUsModel / "en-us.lm.bin") + fs::file_size(kEnUsModel / "cmudict-en-us.dict");
  for (auto& f : fs::directory_iterator(kEnUsModel / "en-us")) expected += fs::file_size(f.path());
  EXPECT_EQ(installation->bytesTotal(), expected);
  EXPECT_EQ(installation->bytesCopied(), expected);

  EXPECT_EQ(service.installedLocales(), (std::vector<std::string>{"en-US", "xx-XT"}));
  EXPECT_TRUE(fs::is_regular_file(home.store() / "xx-XT" / "model.json"));
  // The store then holds exactly the catalog and the new model directory, with no staging
  // directory beside them.
  EXPECT_FALSE(fs::is_symlink(home.store() / "xx-XT" / "en-us.lm.bin")) << "the bytes are copied";
  EXPECT_EQ(storeEntries(), (std::vector<std::string>{"catalog", "xx-XT"}))
      << "no temporary directory is left";
  EXPECT_EQ(service.assetInventory().assetInstallationRequest(*transcriber("xx-XT")), nullptr);

  // Once installed the model stays usable without its catalog entry.
  fs::remove(home.store() / "catalog" / "xx-XT.json");
  // Once it is installed, the model alone keeps xx-XT supported after its catalog entry is
  // removed.
  EXPECT_EQ(service.supportedLocale("xx-xt"), "xx-XT");
  EXPECT_EQ(service.installedLocales(), (std::vector<std::string>{"en-US", "xx-XT"}));
}

TEST_F(SphinxModelStoreTest, FailedInstallationsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<fs::path()> makeSource;
    const char* messagePart;
  };
  // The three cases are a source directory that does not exist, a complete model with a dangling
  // symlink added, and a directory with only a dictionary and an empty acoustic directory.
  const std::vector<Case> cases = {
      {"missing source", [&] { return sources.path() / "absent"; }, "No such file or directory"},
      {"unreadable file",
       [&] {
         fs::path dir = makeRelabelledEnUsSource(sources.path() / "dangling");
         fs::create_symlink(sources.path() / "gone", dir / "extra");  // a link to nothing
         return dir;
       },
       "cannot read"},
      {"incomplete model",
       [&] {
         fs::path dir = sources.path() / "partial";
         fs::create_directories(dir / "en-us");
         writeText(dir / "cmudict-en-us.dict", "a AH\n");
         return dir;
       },
       "lacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is wiped so that each case starts empty; writeCatalogEntry below recreates the
    // catalog directory.
    fs::remove_all(home.store());
    writeCatalogEntry(home.store(), "xx-XT", c.makeSource());
    auto request = service.assetInventory().assetInstallationRequest(*transcriber("xx-XT"));
    ASSERT_NE(request, nullptr);
    try {
      request->downloadAndInstall();
      ADD_FAILURE() << "the installation succeeded";
    } catch (const models::ModelStoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
    // Whatever the failure, the installed list is unchanged and the store holds nothing but the
    // catalog.
    EXPECT_EQ(service.installedLocales(), std::vector<std::string>{"en-US"});
    EXPECT_EQ(storeEntries(), std::vector<std::string>{"catalog"});
  }
  // A locale without a catalog entry cannot be requested at all.
  EXPECT_THROW(service.assetInventory().assetInstallationRequest(*transcriber("de-DE")),
               SpeechServiceError);
}

TEST_F(SphinxModelStoreTest, ReservationsPersistUpToTheMaximum) {
  // All four entries share one source and are never installed; being supported is enough for a
  // reservation.
  for (const char* l : {"en-GB", "fr-FR", "de-DE", "es-ES"})
    writeCatalogEntry(home.store(), l, sources.path());
  AssetInventory& inventory = service.assetInventory();
  EXPECT_EQ(inventory.maximumReservedLocales(), 4);
  EXPECT_TRUE(inventory.reservedLocales().empty());
  EXPECT_TRUE(inventory.reserve("en_US"));
  EXPECT_TRUE(inventory.reserve("en-GB"));
  // Re-reserving the same locale, even in another spelling, returns true without taking a second
  // slot, which is why fr-FR and de-DE still fit and es-ES then finds the four slots full.
  EXPECT_TRUE(inventory.reserve("EN-us")) << "already reserved";
  EXPECT_TRUE(inventory.reserve("fr-FR"));
  EXPECT_TRUE(inventory.reserve("de-DE"));
  EXPECT_FALSE(inventory.reserve("es-ES")) << "the list is full";
  // An unsupported locale throws rather than returning false, so false means only that the list is
  // full.
  EXPECT_THROW(inventory.reserve("pt-BR"), SpeechServiceError) << "not a supported locale";

  // Another service instance reads the same store.
  SphinxSpeechService again;
  // The second instance sees the reservations in the order they were made.
  EXPECT_EQ(again.assetInventory().reservedLocales(),
            (std::vector<std::string>{"en-US", "en-GB", "fr-FR", "de-DE"}));
  EXPECT_TRUE(again.assetInventory().release("en-US"));
  EXPECT_FALSE(again.assetInventory().release("en-US"));
  // The first instance sees the slot freed by the other instance, and es-ES is appended at the
  // end.
  EXPECT_TRUE(inventory.reserve("es-ES"));
  EXPECT_EQ(inventory.reservedLocales(),
            (std::vector<std::string>{"en-GB", "fr-FR", "de-DE", "es-ES"}));

  // A damaged reservations file counts as empty and is rewritten by the next change.
  writeText(home.store() / "reservations.json", "not json");
  // Any unparsable reservations file reads as no reservations, and the next reserve() replaces it.
  EXPECT_TRUE(inventory.reservedLocales().empty());
  EXPECT_TRUE(inventory.reserve("en-US"));
  EXPECT_EQ(inventory.reservedLocales(), std::vector<std::string>{"en-US"});
}

}  // namespace
}  // namespace quorvel::speech
