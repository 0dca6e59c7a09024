// The neural engine as the model store's speech service uses it (SherpaEngineHooks): whether the
// library can be had, analyzers for installed model directories, checked and proven in a child
// process before loading (sherpa_model_proof.h), and the same check for a model being installed.
// Analyzers of the same model share a recognizer from the pool (sherpa_recognizer_pool.h): the
// process's own one, or the one given.
//
// Threads: any thread.
#pragma once

#include <memory>

#include "caption_engine/runtime/sherpa/sherpa_recognizer_pool.h"
#include "caption_engine/runtime/sherpa_engine_hooks.h"

namespace quorvel::speech {

SherpaEngineHooks sherpaEngineHooks(std::shared_ptr<SherpaRecognizerPool> pool = nullptr);

}  // namespace quorvel::speech
