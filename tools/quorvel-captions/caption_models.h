// The speech models the helper knows of, for the language picker and the models list: the
// locales it has installed and those it can install (hello's lists, so a catalog's models show
// up as soon as the helper lists them), each with the progress of an installation under way and
// the error of one that failed. A value type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "caption_host_messages.h"

namespace quorvel::captions {

struct CaptionModelRow {
  std::string locale;
  bool installed = false;
  bool installing = false;
  double fraction = 0.0;  // of the installation under way
  std::optional<std::string> error;  // of the last installation, when it failed
  bool operator==(const CaptionModelRow&) const = default;
};

class CaptionModels {
 public:
  void onHello(const CaptionHello& hello);
  // An installation was asked for.
  void onInstallRequested(const std::string& locale);
  void onProgress(const CaptionProgressNotice& progress);
  // The installation's reply: installed or not, or an error message.
  void onInstallFinished(const std::string& locale, bool installed,
                         const std::optional<std::string>& error);

  // Installed locales first, then the others, each group sorted by name.
  std::vector<CaptionModelRow> rows() const;
  bool isInstalled(const std::string& locale) const;
  std::vector<std::string> installedLocales() const;
  uint64_t revision() const { return revision_; }

 private:
  std::map<std::string, CaptionModelRow> rows_;
  uint64_t revision_ = 0;
};

}  // namespace quorvel::captions
