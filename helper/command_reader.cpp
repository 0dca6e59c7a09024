/*
 * Turns a byte stream into JSON commands. CommandLineReader pulls fixed-size chunks from the
 * descriptor and cuts them into lines. processLine repairs each line's UTF-8, trims it, checks its
 * nesting and parses it, then hands an object to the handler; runReaderLoop drives the two until
 * end of input. The reader's chunk, position, partial line and pending and discarding flags
 * persist across next() calls, so one line may span many reads and one read may hold many lines.
 */
#include "helper/command_reader.h"

#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "caption_engine/base/json_nesting.h"
#include "caption_engine/logic/caption_text.h"
#include "helper/wire.h"

namespace quorvel::helper {

CommandLineReader::CommandLineReader(int fd, size_t maxLineBytes, size_t chunkBytes)
    : fd_(fd), maxLineBytes_(maxLineBytes), chunk_(std::max<size_t>(chunkBytes, 1)) {}

bool CommandLineReader::fill() {
  while (!eof_) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    // EINTR retries the read. A zero-byte read or any other error sets eof_, so later calls return
    // false without reading again.
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
  }
  return false;
}

std::optional<CommandLineReader::Line> CommandLineReader::next() {
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (!pending_) return std::nullopt;
      // A last line without a line feed.
      pending_ = false;
      Line last{std::move(line_), discarding_};
      line_.clear();
      discarding_ = false;
      return last;
    }
    const char* begin = chunk_.data() + pos_;
    const char* end = chunk_.data() + len_;
    const char* lf =
        static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
    const char* stop = lf ? lf : end;
    const size_t piece = static_cast<size_t>(stop - begin);
    pending_ = true;
    if (!discarding_) {
      // The limit plus one keeps a line of exactly maxLineBytes followed by CR LF. Once a line
      // goes over, its buffer is freed and later pieces are skipped until its LF arrives.
      if (line_.size() + piece > maxLineBytes_ + 1) {  // +1 leaves room for the CR of CR LF
        discarding_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(begin, piece);
      }
    }
    // After an LF, pos_ steps past it so the next call begins on the following line; without one
    // the whole chunk is consumed and the loop reads more.
    pos_ = lf ? static_cast<size_t>(lf - chunk_.data()) + 1 : len_;
    if (!lf) continue;

    pending_ = false;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // With the CR removed, a line still over the limit must have held maxLineBytes + 1 bytes
    // without a CR, so it is marked overlong.
    if (line_.size() > maxLineBytes_) {
      discarding_ = true;
      line_.clear();
    }
    Line done{std::move(line_), discarding_};
    line_.clear();
    discarding_ = false;
    return done;
  }
}

std::string repairedUtf8(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII is already valid UTF-8; text over INT32_MAX / 4 bytes is also returned unchanged,
  // which keeps the int32 lengths below in range.
  if (ascii || text.size() > size_t{INT32_MAX} / 4) return std::string(text);

  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16Length = 0;
  int32_t substitutions = 0;
  // UTF-16 never needs more code units than the UTF-8 text has bytes, so size + 1 leaves room for
  // the terminator.
  std::u16string utf16(text.size() + 1, u'\0');
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16Length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, &substitutions, &status);
  // Zero substitutions means the input was already valid, so the original bytes are returned
  // without the round trip.
  if (U_FAILURE(status) || substitutions == 0) return std::string(text);

  status = U_ZERO_ERROR;
  int32_t utf8Length = 0;
  // Each UTF-16 unit yields at most three UTF-8 bytes, and a surrogate pair (two units) yields
  // four, so three per unit plus a terminator always fits.
  std::string out(static_cast<size_t>(utf16Length) * 3 + 1, '\0');
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &utf8Length, utf16.data(), utf16Length,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(utf8Length));
  return out;
}

LineVerdict processLine(std::string_view raw, const CommandHandler& handler) {
  // Repair comes before trimming and parsing, so the parser only ever sees well-formed UTF-8.
  const std::string line = CaptionText::trimmedHorizontal(repairedUtf8(raw));
  if (line.empty()) return LineVerdict::blank;

  // A tree nested deeper than any command is never built: building one recurses through it.
  if (!jsonNestingWithin(line)) {
    Wire::log("non-JSON line ignored");
    return LineVerdict::notJsonObject;
  }
  Json command;
  try {
    // With exceptions off, parse returns a discarded value for bad input; the catch maps anything
    // still thrown to the same value.
    command = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  } catch (...) {
    command = Json(Json::value_t::discarded);
  }
  if (command.is_discarded() || !command.is_object()) {
    Wire::log("non-JSON line ignored");
    return LineVerdict::notJsonObject;
  }
  try {
    handler(command);
  } catch (const std::exception& e) {
    // Nothing a command does may end the reader.
    Wire::log(std::string("command handling failed: ") + e.what());
  } catch (...) {
    Wire::log("command handling failed");
  }
  return LineVerdict::command;
}

void runReaderLoop(int fd, const CommandHandler& handler) {
  CommandLineReader reader(fd);
  while (auto line = reader.next()) {
    // An overlong line is logged like a malformed one and never parsed.
    if (line->overlong) {
      Wire::log("non-JSON line ignored");
      continue;
    }
    processLine(line->text, handler);
  }
}

}  // namespace quorvel::helper
