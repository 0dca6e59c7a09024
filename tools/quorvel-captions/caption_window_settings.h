// What the window remembers between runs: the source, language and terms, the text's scale and
// lines, the appearance, staying on top and the window's width. Kept as a small key file in
// $XDG_CONFIG_HOME/quorvel/captions.ini; a missing or damaged file gives the defaults, and a
// value that cannot be read gives its default alone.
#pragma once

#include <string>
#include <vector>

namespace quorvel::captions {

enum class CaptionAppearance { followDesktop, light, dark };

struct CaptionWindowSettings {
  std::string source = "default";  // a CaptionSourceChoice key
  std::string locale = "en-US";
  std::vector<std::string> terms;
  double scale = 1.0;
  int lines = 3;
  CaptionAppearance appearance = CaptionAppearance::followDesktop;
  bool keepAbove = false;
  int width = 900;

  static std::string defaultPath();
  static CaptionWindowSettings load(const std::string& path);
  // Written whole through a temporary file; false when it could not be.
  bool save(const std::string& path) const;
  bool operator==(const CaptionWindowSettings&) const = default;
};

// Terms as a user types them: separated by commas or line breaks, trimmed, empty ones dropped.
std::vector<std::string> parseTerms(const std::string& text);
std::string joinTerms(const std::vector<std::string>& terms);

}  // namespace quorvel::captions
