// Locales and model assets: matching a locale tag to a supported locale, the installation check,
// model installation with progress, reservations, and the capability queries.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "caption_engine/runtime/caption_runtime_impl.h"

namespace quorvel {

namespace {

// The comparison key of a locale: its BCP-47 identifier, lower-cased. Underscores, as in
// "en_US", are read as the hyphens of the BCP-47 spelling.
std::string localeKey(std::string tag) {
  for (char& c : tag) {
    if (c == '_') c = '-';
    // Only ASCII A to Z are folded to lower case; every other byte, including non-ASCII, is kept
    // as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tag;
}

// Builds the captionsModelMissing failure that installAssets throws and installLocale passes on,
// with the locale in its context object under "locale".
CaptionRuntimeFailure installFailed(const std::string& id, const std::string& description) {
  Json c = Json::object();
  c["locale"] = id;
  return CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsModelMissing,
                               "installing " + id + " assets failed: " + description, c,
                               CaptionState::modelMissing, false);
}

}  // namespace

// Tries three matches in order: the service's own equivalent, then an exact key match among the
// supported locales, then the first supported locale whose key is the bare language or starts with
// it plus a hyphen. Example: with no equivalent, "en_GB" against {"en-US", "fr-FR"} has no exact
// key, its language is "en", and "en-us" starts with "en-", so the answer is "en-US".
std::optional<std::string> CaptionRuntimeImpl::resolveLocale(const std::string& requested) {
  if (auto equivalent = service_->supportedLocale(requested)) return equivalent;
  const std::vector<std::string> supported = service_->supportedLocales();
  const std::string want = localeKey(requested);
  for (const std::string& l : supported) {
    if (localeKey(l) == want) return l;
  }
  std::string language = want;
  // Leading hyphens are skipped. When no hyphen follows, find gives npos and substr takes the
  // rest, so "de" stays "de" and "-de-at" gives "de".
  size_t begin = want.find_first_not_of('-');
  if (begin != std::string::npos) {
    language = want.substr(begin, want.find('-', begin) - begin);
  }
  for (const std::string& l : supported) {
    const std::string key = localeKey(l);
    if (key == language || key.rfind(language + "-", 0) == 0) return l;
  }
  return std::nullopt;
}

// The comparison uses localeKey, so "en_US" counts as installed when the service lists "en-US".
bool CaptionRuntimeImpl::isInstalled(const std::string& locale) {
  const std::string key = localeKey(locale);
  for (const std::string& l : service_->installedLocales()) {
    if (localeKey(l) == key) return true;
  }
  return false;
}

void CaptionRuntimeImpl::installAssets(const speech::SpeechTranscriber& transcriber,
                                       const std::string& id,
                                       const std::function<bool()>& cancelled) {
  // Every installation opens with a 0 progress event. Each way out raises exactly one event with
  // done set, either before it returns or before it throws.
  events_.raiseAssetProgress(id, 0.0, false, std::nullopt);
  std::shared_ptr<speech::AssetInstallationRequest> request;
  try {
    request = service_->assetInventory().assetInstallationRequest(transcriber);
  } catch (const std::exception& e) {
    events_.raiseAssetProgress(id, 0.0, true, std::string(e.what()));
    throw installFailed(id, e.what());
  }
  // A null request is treated as nothing to install. It is reported finished at 1.0, with no
  // download and no cache invalidation.
  if (!request) {
    events_.raiseAssetProgress(id, 1.0, true, std::nullopt);
    return;
  }

  // Reports the download's progress every 500 ms until it is over, and cancels it once the
  // caller or the runtime's shutdown says so; it is always joined before the final event, so no
  // progress report can follow it.
  auto shuttingDown = [weak = weak_from_this()] {
    // A runtime that no longer exists counts as shutting down, so the download is cancelled.
    auto self = weak.lock();
    if (!self) return true;
    CaptionMutexLock lock(self->stateLock_);
    return self->shutDown_;
  };
  // The poller waits in 250 ms steps. It checks for cancellation on every step and reports
  // progress on every second step, which is every 500 ms. Once cancellation is asked for, cancel()
  // is called again on each later step.
  std::jthread poller([request, events = events_, id, cancelled,
                       shuttingDown](std::stop_token stop) {
    CaptionMutex m;
    std::condition_variable_any cv;
    for (int tick = 1;; ++tick) {
      {
        CaptionMutexLock lock(m);
        // The predicate is always false, so the wait ends only on its deadline or on the stop
        // request.
        m.waitUntil(cv, stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(250),
                    [] { return false; });
      }
      if (stop.stop_requested()) return;
      if ((cancelled && cancelled()) || shuttingDown()) request->cancel();
      if (tick % 2 == 0)
        events.raiseAssetProgress(id, request->fractionCompleted(), false, std::nullopt);
    }
  });
  std::string error;
  try {
    request->downloadAndInstall();
  } catch (const std::exception& e) {
    error = e.what();
    // An empty error string marks success below, so an exception without a message is given one
    // that is not empty.
    if (error.empty()) error = "unknown error";
  }
  poller.request_stop();
  poller.join();
  if (!error.empty()) {
    events_.raiseAssetProgress(id, 0.0, true, error);
    throw installFailed(id, error);
  }
  // The cache is invalidated only after a successful install, so the next capabilities query sees
  // the new installed locales.
  caps_->invalidate();
  events_.raiseAssetProgress(id, 1.0, true, std::nullopt);
}

void CaptionRuntimeImpl::installLocale(std::string locale, Completion<bool> completion) {
  // The completion is wrapped by queued, so the answer reaches the event queue after the progress
  // events posted before it. No cancel predicate is given, so only shutdown cancels this
  // installation.
  onWorkers(assetWorkers_, [locale = std::move(locale), completion = queued(std::move(completion))](
                               const std::shared_ptr<CaptionRuntimeImpl>& self) {
    const std::optional<std::string> resolved = self->resolveLocale(locale);
    if (!resolved) {
      const std::string message =
          "locale " + locale + " is not one SpeechTranscriber supports on " + "this Mac";
      self->events_.raiseAssetProgress(locale, 0.0, true, message);
      Json c = Json::object();
      c["reason"] = "unsupported_locale";
      c["locale"] = locale;
      completion(CaptionRuntimeOutcome<bool>::failed(
          CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsModelMissing, message, c,
                                CaptionState::modelMissing, false)));
      return;
    }
    const std::string id = *resolved;
    try {
      auto transcriber = self->service_->makeTranscriber(id, speech::TranscriberOptions{});
      self->installAssets(*transcriber, id);
    } catch (const CaptionRuntimeFailure& f) {
      completion(CaptionRuntimeOutcome<bool>::failed(f));
      return;
    } catch (const std::exception& e) {
      completion(CaptionRuntimeOutcome<bool>::failed(installFailed(id, e.what())));
      return;
    }
    // Even after a clean install, the answer is true only if the service now lists the locale as
    // installed.
    completion(CaptionRuntimeOutcome<bool>::ok(self->isInstalled(id)));
  });
}

void CaptionRuntimeImpl::reserveLocale(std::string locale, std::function<void(bool)> completion) {
  onWorkers(assetWorkers_, [locale = std::move(locale), completion = queued(std::move(completion))](
                               const std::shared_ptr<CaptionRuntimeImpl>& self) {
    const CaptionRuntimeEvents& events = self->events_;
    const std::optional<std::string> resolved = self->resolveLocale(locale);
    if (!resolved) {
      events.raiseLog("[captions] reserve: " + locale + " is not a supported locale");
      completion(false);
      return;
    }
    const std::string id = *resolved;
    speech::AssetInventory& inventory = self->service_->assetInventory();
    bool answer = false;
    try {
      const std::vector<std::string> reserved = inventory.reservedLocales();
      for (const std::string& r : reserved) {
        // A locale that is already reserved, compared by key, answers true at once without calling
        // reserve.
        if (localeKey(r) == localeKey(id)) {
          completion(true);
          return;
        }
      }
      const int maximum = inventory.maximumReservedLocales();
      // When the reserved list is at its maximum, the first one listed is released before
      // reserving. Example: with a maximum of 2 and {"de-DE", "fr-FR"} reserved, "de-DE" is
      // released. An empty list never releases, whatever the maximum.
      if (!reserved.empty() && static_cast<int64_t>(reserved.size()) >= maximum) {
        inventory.release(reserved.front());
        events.raiseLog("[captions] reserve: released " + reserved.front() + " to make room");
      }
      answer = inventory.reserve(id);
    } catch (const std::exception& e) {
      events.raiseLog("[captions] reserve: " + id + " failed: " + e.what());
      completion(false);
      return;
    }
    events.raiseLog("[captions] reserve: " + id + " " + (answer ? "reserved" : "not reserved"));
    completion(answer);
  });
}

CaptionRuntimeCapabilities CaptionRuntimeImpl::capabilities(int64_t waitMs) {
  // waitMs is passed straight to the cache, which decides how long to wait.
  return caps_->capabilities(waitMs);
}

CaptionRuntimeCapabilities CaptionRuntimeImpl::capabilities() { return caps_->capabilities(); }

}  // namespace quorvel
