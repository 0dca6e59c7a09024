// The recognition engines a model is made for, as the model store and its catalog name them.
//
// Threads: values; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::models {

enum class ModelEngine { pocketsphinx, sherpa };

// "pocketsphinx", "sherpa": the word a catalog line and an installed model's manifest use.
std::string_view modelEngineWord(ModelEngine engine);
// The engine a store catalog line or a manifest names, or nothing for a word of no engine.
std::optional<ModelEngine> modelEngineFromWord(std::string_view word);

}  // namespace quorvel::models
