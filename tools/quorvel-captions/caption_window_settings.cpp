/*
 * Reads and writes CaptionWindowSettings as a GLib key file, with every key in one group. load
 * starts from the struct's defaults and replaces a field only when its key is present and
 * readable, clamping numbers into range. save writes every field after creating the file's
 * directory. parseTerms and joinTerms convert the term list to and from the single string stored
 * under "terms".
 */
#include "caption_window_settings.h"

#include <glib.h>

#include <algorithm>

namespace quorvel::captions {

namespace {

constexpr const char* kGroup = "captions";

// followDesktop is written as "desktop", which load does not match, so it reads back as the
// followDesktop default.
const char* appearanceWord(CaptionAppearance a) {
  switch (a) {
    case CaptionAppearance::light: return "light";
    case CaptionAppearance::dark: return "dark";
    case CaptionAppearance::followDesktop: break;
  }
  return "desktop";
}

}  // namespace

std::string CaptionWindowSettings::defaultPath() {
  gchar* path = g_build_filename(g_get_user_config_dir(), "quorvel", "captions.ini", nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

CaptionWindowSettings CaptionWindowSettings::load(const std::string& path) {
  CaptionWindowSettings s;
  GKeyFile* file = g_key_file_new();
  // A missing or unparsable file yields the defaults unchanged.
  if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_free(file);
    return s;
  }
  const auto text = [&](const char* key, std::string& into) {
    if (gchar* v = g_key_file_get_string(file, kGroup, key, nullptr)) {
      // An empty value keeps the default, so a saved empty locale reads back as "en-US".
      if (*v) into = v;
      g_free(v);
    }
  };
  text("source", s.source);
  text("locale", s.locale);
  std::string terms;
  text("terms", terms);
  s.terms = parseTerms(terms);
  GError* error = nullptr;
  const double scale = g_key_file_get_double(file, kGroup, "scale", &error);
  // error is set when the key is missing or not a number; a stored scale of 7 reads as 4.0.
  if (!error) s.scale = std::clamp(scale, 0.5, 4.0);
  // Each GLib call needs a null GError*, so the error is cleared before the next read.
  g_clear_error(&error);
  const int lines = g_key_file_get_integer(file, kGroup, "lines", &error);
  if (!error) s.lines = std::clamp(lines, 1, 6);
  g_clear_error(&error);
  const int width = g_key_file_get_integer(file, kGroup, "width", &error);
  // A stored width of 50 reads as 200.
  if (!error) s.width = std::clamp(width, 200, 10000);
  g_clear_error(&error);
  const gboolean above = g_key_file_get_boolean(file, kGroup, "keep-above", &error);
  if (!error) s.keepAbove = above;
  g_clear_error(&error);
  std::string appearance;
  text("appearance", appearance);
  // Any other word, "desktop" included, leaves followDesktop.
  if (appearance == "light") s.appearance = CaptionAppearance::light;
  if (appearance == "dark") s.appearance = CaptionAppearance::dark;
  g_key_file_free(file);
  return s;
}

bool CaptionWindowSettings::save(const std::string& path) const {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, kGroup, "source", source.c_str());
  g_key_file_set_string(file, kGroup, "locale", locale.c_str());
  g_key_file_set_string(file, kGroup, "terms", joinTerms(terms).c_str());
  g_key_file_set_double(file, kGroup, "scale", scale);
  g_key_file_set_integer(file, kGroup, "lines", lines);
  g_key_file_set_integer(file, kGroup, "width", width);
  g_key_file_set_boolean(file, kGroup, "keep-above", keepAbove);
  g_key_file_set_string(file, kGroup, "appearance", appearanceWord(appearance));
  gchar* dir = g_path_get_dirname(path.c_str());
  // The directory is created with owner-only access; if this fails, the save below fails and
  // returns false.
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  // g_key_file_save_to_file writes a temporary file and renames it into place.
  const bool ok = g_key_file_save_to_file(file, path.c_str(), nullptr);
  g_key_file_free(file);
  return ok;
}

std::vector<std::string> parseTerms(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  const auto flush = [&] {
    // Spaces, tabs and carriage returns are trimmed and repeats dropped: " a, b\n\na " gives a and
    // b.
    const auto first = current.find_first_not_of(" \t\r");
    const auto last = current.find_last_not_of(" \t\r");
    if (first != std::string::npos) {
      std::string term = current.substr(first, last - first + 1);
      if (std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
    }
    current.clear();
  };
  for (const char c : text) {
    if (c == ',' || c == '\n') flush();
    else current += c;
  }
  flush();
  return out;
}

std::string joinTerms(const std::vector<std::string>& terms) {
  std::string out;
  // Terms are joined with ", ", e.g. a and b become "a, b", which parseTerms reads back as the
  // same list.
  for (const std::string& t : terms) out += (out.empty() ? "" : ", ") + t;
  return out;
}

}  // namespace quorvel::captions
