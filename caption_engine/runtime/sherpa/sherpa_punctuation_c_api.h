// Our declarations of the part of sherpa-onnx's public C API (libsherpa-onnx-c-api.so) that adds
// punctuation and casing to text with an online (CNN-BiLSTM) punctuation model: its
// configuration records and the four functions of one punctuation object. The library ships no
// headers; these layouts are facts of its ABI, checked against the library itself by the tests of
// the fabricated punctuation model (which pass distinctive values through every field and read
// them back from the configuration the library prints in debug mode). Keep every field, in
// order: the library reads the records by offset.
//
// They sit in the recognizer's namespace beside its own declarations (sherpa_c_api.h); nothing
// here is linked: the functions are looked up with dlsym in the library the recognizer opened.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::speech::sherpa_api {

extern "C" {

struct OnlinePunctuationModelConfig {
  const char* cnnBilstm;  // the model file
  const char* bpeVocab;   // its BPE vocabulary
  int32_t numThreads;
  int32_t debug;  // non-zero: the library prints the configuration it read
  const char* provider;
};

struct OnlinePunctuationConfig {
  OnlinePunctuationModelConfig model;
};

struct OnlinePunctuation;

}  // extern "C"

static_assert(offsetof(OnlinePunctuationModelConfig, bpeVocab) == sizeof(void*));
static_assert(offsetof(OnlinePunctuationModelConfig, numThreads) == 2 * sizeof(void*));
static_assert(offsetof(OnlinePunctuationModelConfig, provider) == 2 * sizeof(void*) + 8);
static_assert(sizeof(OnlinePunctuationConfig) == sizeof(OnlinePunctuationModelConfig));

// The functions, by their exported names. A text returned by AddPunct is freed with FreeText;
// Create answers nullptr (with a message on standard error) for files that are missing.
inline constexpr const char* kCreateOnlinePunctuation = "SherpaOnnxCreateOnlinePunctuation";
inline constexpr const char* kDestroyOnlinePunctuation = "SherpaOnnxDestroyOnlinePunctuation";
inline constexpr const char* kOnlinePunctuationAddPunct = "SherpaOnnxOnlinePunctuationAddPunct";
inline constexpr const char* kOnlinePunctuationFreeText = "SherpaOnnxOnlinePunctuationFreeText";
using CreateOnlinePunctuationFn = const OnlinePunctuation* (*)(const OnlinePunctuationConfig*);
using DestroyOnlinePunctuationFn = void (*)(const OnlinePunctuation*);
using OnlinePunctuationAddPunctFn = const char* (*)(const OnlinePunctuation*, const char*);
using OnlinePunctuationFreeTextFn = void (*)(const char*);

}  // namespace quorvel::speech::sherpa_api
