// Installs the tests' demo model from an archive address into a store, as a second process
// would: the two-installer tests run two of these at once.
//   models_install_child STORE ARCHIVE_URL
// Prints "downloading" once the first bytes arrive, then "installed", "already" or
// "failed <code> <message>", and "waited" when it waited for another installer.
#include <cstdio>
#include <variant>

#include "caption_engine/models/model_installation.h"

using namespace quorvel::models;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STORE ARCHIVE_URL\n", argv[0]);
    return 2;
  }
  CatalogModel m;
  m.name = "demo-model";
  m.kind = ModelKind::streamingCtc;
  m.archive = CatalogArchive{argv[2], 0, "", "demo-model"};
  m.files = {{"model.int8.onnx", "model", "", 0, ""}, {"tokens.txt", "tokens", "", 0, ""}};
  ModelInstallOptions o;
  o.spareBytes = 0;
  bool told = false;
  ModelInstallation installation(m, argv[1], o);
  auto outcome = installation.run({}, [&](const ModelInstallProgress& p) {
    if (!told && p.stage == InstallStage::downloading && p.bytes > 0) {
      told = true;
      std::printf("downloading\n");
      std::fflush(stdout);
    }
  });
  if (auto* f = std::get_if<InstallFailure>(&outcome)) {
    std::printf("failed %s %s\n", std::string(installFailureWord(f->code)).c_str(),
                f->message.c_str());
    return 1;
  }
  const auto& r = std::get<ModelInstallResult>(outcome);
  std::printf("%s\n", r.alreadyInstalled ? "already" : "installed");
  if (r.waitedForAnotherInstaller) std::printf("waited\n");
  return 0;
}
