/*
 * Keeps one row per locale in a name-ordered map, built from the helper's hello and from each
 * installation's request, progress and reply. Rows are added but never removed. Each change bumps
 * the revision, so a view can compare it and rebuild only when it has moved.
 */
#include "caption_models.h"

#include <algorithm>

namespace quorvel::captions {

void CaptionModels::onHello(const CaptionHello& hello) {
  // Installed marks come only from the latest hello: a locale it no longer lists as installed
  // keeps its row but shows as not installed.
  for (auto& [locale, row] : rows_) row.installed = false;
  for (const std::string& l : hello.supportedLocales) rows_[l].locale = l;
  for (const std::string& l : hello.installedLocales) {
    CaptionModelRow& row = rows_[l];
    row.locale = l;
    row.installed = true;
  }
  ++revision_;
}

void CaptionModels::onInstallRequested(const std::string& locale) {
  CaptionModelRow& row = rows_[locale];
  row.locale = locale;
  row.installing = true;
  row.fraction = 0.0;
  row.error.reset();
  ++revision_;
}

void CaptionModels::onProgress(const CaptionProgressNotice& progress) {
  CaptionModelRow& row = rows_[progress.locale];
  row.locale = progress.locale;
  row.installing = !progress.done;
  row.fraction = progress.fraction;
  if (progress.error) row.error = progress.error;
  ++revision_;
}

void CaptionModels::onInstallFinished(const std::string& locale, bool installed,
                                      const std::optional<std::string>& error) {
  CaptionModelRow& row = rows_[locale];
  row.locale = locale;
  row.installing = false;
  row.installed = installed;
  // A failed reply keeps the last progress fraction; only success sets it to full.
  row.fraction = installed ? 1.0 : row.fraction;
  if (error) row.error = error;
  else if (installed) row.error.reset();
  ++revision_;
}

std::vector<CaptionModelRow> CaptionModels::rows() const {
  std::vector<CaptionModelRow> out;
  for (const auto& [locale, row] : rows_) out.push_back(row);
  // The map yields names in order, and the stable sort keeps that order within each group: de (not
  // installed), en and fr (installed) come out as en, fr, de.
  std::stable_sort(out.begin(), out.end(), [](const CaptionModelRow& a, const CaptionModelRow& b) {
    return a.installed && !b.installed;
  });
  return out;
}

bool CaptionModels::isInstalled(const std::string& locale) const {
  const auto it = rows_.find(locale);
  return it != rows_.end() && it->second.installed;
}

std::vector<std::string> CaptionModels::installedLocales() const {
  std::vector<std::string> out;
  for (const auto& [locale, row] : rows_) {
    if (row.installed) out.push_back(locale);
  }
  return out;
}

}  // namespace quorvel::captions
