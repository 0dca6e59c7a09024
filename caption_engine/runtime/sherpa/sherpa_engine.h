// The neural engine as the model store's speech service uses it (SherpaEngineHooks): whether the
// library can be had, analyzers for installed model directories, checked and proven in a child
// process before loading (sherpa_model_proof.h), and the same check for a model being installed.
//
// Threads: any thread.
#pragma once

#include "caption_engine/runtime/sherpa_engine_hooks.h"

namespace quorvel::speech {

SherpaEngineHooks sherpaEngineHooks();

}  // namespace quorvel::speech
