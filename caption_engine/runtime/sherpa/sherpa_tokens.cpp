/*
 * Reads tokens.txt line by line, checking each line's form and that its symbol and id are new. It
 * stops at the first fault with an error naming the line, then checks that the ids run from 0 to
 * n-1. It also records the letter case of symbols not written as <...>. The path overload only
 * opens the file.
 */
#include "caption_engine/runtime/sherpa/sherpa_tokens.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorvel::speech {

std::optional<SherpaTokens> readSherpaTokens(std::istream& in, std::string& error) {
  SherpaTokens t;
  std::set<long> ids;
  std::string line;
  int lineNo = 0;
  bool upper = false, lower = false;
  while (std::getline(in, line)) {
    ++lineNo;
    // Strips the carriage return of a CRLF file, which the binary-mode read leaves in.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string f; fields >> f;) parts.push_back(f);
    if (parts.empty()) continue;
    std::string symbol, id;
    if (parts.size() == 2) {
      symbol = parts[0];
      id = parts[1];
    } else if (parts.size() == 1) {
      symbol = " ";  // a line holding only an id is the space symbol
      id = parts[0];
    } else {
      error = "tokens.txt line " + std::to_string(lineNo) + " is not \"symbol id\"";
      return std::nullopt;
    }
    // Nine digits at most keep the id within 999999999, which std::stol reads without overflow.
    if (id.empty() || id.size() > 9 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      error = "tokens.txt line " + std::to_string(lineNo) + " has no numeric id";
      return std::nullopt;
    }
    if (!ids.insert(std::stol(id)).second || !t.symbols.insert(symbol).second) {
      error = "tokens.txt line " + std::to_string(lineNo) + " repeats a symbol or an id";
      return std::nullopt;
    }
    if (!(symbol.front() == '<' && symbol.back() == '>')) {
      for (char c : symbol) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
      }
    }
  }
  if (ids.empty()) {
    error = "tokens.txt is empty";
    return std::nullopt;
  }
  // The ids are distinct and sorted, so a first of 0 and a last of n-1 mean none is missing. For
  // example, ids 0, 1, 3 give size 3 and last 3, and the error names 0 to 2.
  if (*ids.begin() != 0 || *ids.rbegin() != static_cast<long>(ids.size()) - 1) {
    error = "tokens.txt ids are not 0 to " + std::to_string(ids.size() - 1);
    return std::nullopt;
  }
  t.count = static_cast<int>(ids.size());
  // Needs capitals and no lower-case letter; a file whose symbols hold no letters is not upper
  // case.
  t.upperCase = upper && !lower;
  return t;
}

std::optional<SherpaTokens> readSherpaTokens(const std::filesystem::path& file,
                                             std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  return readSherpaTokens(in, error);
}

}  // namespace quorvel::speech
