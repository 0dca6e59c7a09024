// A model's tokens.txt, read and checked as the recognizer will take it: one "symbol id" a line
// (a line holding only an id is the space symbol), unique symbols and ids, the ids 0 to n-1.
//
// Threads: plain functions; any thread.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <set>
#include <string>

namespace quorvel::speech {

struct SherpaTokens {
  int count = 0;
  std::set<std::string> symbols;
  bool upperCase = false;  // the symbols spell words in capitals only
};

// The tokens, or nothing with `error` saying what is wrong (naming the line).
std::optional<SherpaTokens> readSherpaTokens(std::istream& in, std::string& error);
std::optional<SherpaTokens> readSherpaTokens(const std::filesystem::path& file, std::string& error);

}  // namespace quorvel::speech
