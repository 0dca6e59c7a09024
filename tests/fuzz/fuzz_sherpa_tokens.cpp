// A model's tokens.txt, any bytes: read and checked without ever failing otherwise than by an
// error text.
#include <cstdint>
#include <sstream>
#include <string>

#include "caption_engine/runtime/sherpa/sherpa_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string error;
  auto tokens = quorvel::speech::readSherpaTokens(in, error);
  if (!tokens && error.empty()) __builtin_trap();  // a refusal always says why
  if (tokens && tokens->count != static_cast<int>(tokens->symbols.size())) __builtin_trap();
  return 0;
}
