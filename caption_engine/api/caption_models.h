// The speech and punctuation models this program offers for download, and which of them are
// installed in the user's model store: for hosts that let a user pick, install and remove models
// by name. A downloaded speech model serves the locales it names (a neural model comes before
// pocketsphinx for its locale); a downloaded punctuation model punctuates and cases its locales'
// finals.
//
// Threads: any thread, also concurrently (two installers of one model, in one process or two,
// take turns and the second finds it installed). install() blocks its caller until the model is
// installed, has failed, or `stop` was requested.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "caption_engine/api/caption_engine_values.h"

namespace quorvel {

struct CaptionModelInfo {
  std::string name;  // as its publisher names it
  std::vector<std::string> languages;
  std::vector<std::string> locales;     // the locale tags it serves
  std::vector<std::string> defaultFor;  // the locale tags it is the default model for
  std::string kind;                     // "streaming-transducer", "streaming-ctc", "punctuation"
  std::string license;
  std::string description;
  uint64_t downloadBytes = 0;  // at most; 0 when not known
  bool installed = false;
};

struct CaptionModelProgress {
  double fraction = 0;    // 0 to 1
  uint64_t bytes = 0;     // downloaded so far
  uint64_t expected = 0;  // to download in all, as far as known
};

namespace CaptionModels {
// The offered models, in the catalog's order. Throws CaptionEngineError (unsupported) when this
// program offers none or its catalog cannot be read.
std::vector<CaptionModelInfo> list();
// Downloads, verifies and installs the named model; a speech model is proven in a separate
// process first. Progress is reported on the calling thread. Throws CaptionEngineError:
// unsupported when no model has the name or this build cannot run it, modelMissing (retriable)
// when the download or the installation failed, with the reason in its message.
void install(const std::string& name,
             const std::function<void(const CaptionModelProgress&)>& progress = {},
             std::stop_token stop = {});
// Removes the named model from the store: whether it was installed. Throws CaptionEngineError
// when it cannot be removed.
bool remove(const std::string& name);
}  // namespace CaptionModels

}  // namespace quorvel
