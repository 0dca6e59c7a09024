/*
 * Prints finals and keeps one status line in place below them. Finals go straight to standard
 * output. The status line is rebuilt by redraw from the progress text, the meter and the words
 * being heard. Before a final or a message is printed, the status line is erased with a carriage
 * return and the erase-line escape, and it is drawn again afterwards. status_ and statusFd_ are
 * picked once in the constructor, and clear sets status_ to null so that nothing is drawn after
 * it. Redraws are at least 100 ms apart unless forced; finals, heard words and messages force one,
 * meter readings do not.
 */
#include "caption_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "caption_json_lines.h"
#include "caption_line_wrap.h"

namespace quorvel::tools {

namespace {

constexpr auto kRedrawSpacing = std::chrono::milliseconds(100);

std::string meterText(const CaptionLevelReadingEvent& r) {
  static const char* blocks[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  // Level bar over -60…0 dBFS.
  const int width = 16;
  // Maps -60…0 dB onto 16 cells, rounding to the nearest cell: -30 dB gives 30 / 60 × 16 + 0.5 =
  // 8.5, so 8 cells are filled. The clamp keeps levels outside the range at 0 or 16.
  int filled = static_cast<int>((r.levelDb + 60.0) / 60.0 * width + 0.5);
  filled = std::clamp(filled, 0, width);
  std::string bar;
  for (int i = 0; i < width; ++i) bar += i < filled ? "█" : "·";
  char db[16];
  // Levels below -120 dB are printed as -120.
  std::snprintf(db, sizeof db, "%4.0f dB ", std::max(r.levelDb, -120.0));
  std::string bands;
  // Band levels over -90…-20 dB, one block each, low to high.
  for (double b : r.bandsDb) {
    // Maps -90…-20 dB onto the nine blocks: -55 dB gives 35 / 70 × 8 + 0.5 = 4.5, so block 4, "▄".
    int level = static_cast<int>((b + 90.0) / 70.0 * 8.0 + 0.5);
    bands += blocks[std::clamp(level, 0, 8)];
  }
  return bar + db + bands;
}

}  // namespace

CaptionView::CaptionView(bool json, bool meter)
    : json_(json), meter_(meter), textTerminal_(!json && isatty(STDOUT_FILENO) != 0) {
  if (textTerminal_) {
    status_ = &std::cout;
    statusFd_ = STDOUT_FILENO;
  } else if (isatty(STDERR_FILENO) != 0) {
    status_ = &std::cerr;
    statusFd_ = STDERR_FILENO;
  }
}

size_t CaptionView::columns() const {
  winsize ws{};
  // The width comes from the status line's terminal, then from standard output, and is 80 when
  // neither answers with a width above zero.
  if (statusFd_ >= 0 && ioctl(statusFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string CaptionView::clock(int64_t ms) {
  const int64_t s = std::max<int64_t>(ms, 0) / 1000;
  char text[32];
  // 3,723,000 ms gives 3723 s, shown as "1:02:03"; 65,000 ms gives "1:05". Negative times show as
  // "0:00".
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
  }
  return text;
}

std::string CaptionView::tail(const std::string& text, size_t width) {
  const std::vector<std::string> words = CaptionLineWrap::words(text);
  std::string shown;
  size_t used = 0;
  size_t i = words.size();
  // Words are taken from the end backwards, for as long as they fit.
  while (i > 0) {
    const size_t w = CaptionLineWrap::width(words[i - 1]) + (used > 0 ? 1 : 0);
    // Room for the ellipsis is kept unless every word fits.
    const size_t room = i - 1 > 0 ? width - std::min<size_t>(width, 2) : width;
    if (used + w > room) break;
    shown = words[i - 1] + (used > 0 ? " " + shown : "");
    used += w;
    --i;
  }
  // Every word fitted, so there is no ellipsis. Empty text has no words and returns "".
  if (i == 0) return shown;
  if (shown.empty()) {
    // Not even the last word fits: its end, cut between characters.
    const std::vector<std::string> parts =
        CaptionLineWrap::pieces(words.back(), std::max<size_t>(width, 2) - 1);
    return "…" + parts.back();
  }
  return "… " + shown;
}

void CaptionView::startProgress(std::optional<int64_t> totalMs) {
  progress_ = true;
  totalMs_ = totalMs;
  startedAt_ = std::chrono::steady_clock::now();
}

std::string CaptionView::progressText() const {
  if (!progress_) return "";
  std::string text = clock(audioMs_);
  if (totalMs_) text += " / " + clock(*totalMs_);
  const double wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
  // The speed appears only after a second of wall time. Example: 30,000 ms of audio after 10 s
  // reads "3.0× real time".
  if (wallSeconds >= 1.0 && audioMs_ > 0) {
    char speed[32];
    std::snprintf(speed, sizeof speed, "  %.1f× real time", audioMs_ / 1000.0 / wallSeconds);
    text += speed;
  }
  return "[" + text + "] ";
}

void CaptionView::eraseStatus() {
  if (!status_ || !statusShown_) return;
  *status_ << "\r\033[2K" << std::flush;
  statusShown_ = false;
}

void CaptionView::redraw(bool force) {
  if (!status_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - drawnAt_ < kRedrawSpacing) return;
  drawnAt_ = now;
  std::string line = progressText();
  if (meter_ && !meterLine_.empty()) line += meterLine_ + " ";
  // One column is left free on the terminal line.
  const size_t width = columns() - 1;
  const size_t used = CaptionLineWrap::width(line);
  // When the progress text and the meter already fill the width, they are cut to it and the heard
  // words are not shown.
  if (used >= width) {
    line = CaptionLineWrap::pieces(line, width).front();
  } else if (!volatile_.empty()) {
    line += tail(volatile_, width - used);
  }
  *status_ << "\r\033[2K" << line << std::flush;
  // Records whether eraseStatus has anything to clear.
  statusShown_ = !line.empty();
}

void CaptionView::final(const CaptionSegmentEvent& segment, const std::string& speaker,
                        size_t speakerIndex) {
  // The heard words are dropped so that the redraw at the end does not show them again below the
  // final.
  volatile_.clear();
  audioReached(segment.tEndMs);
  eraseStatus();
  const std::string lead = speaker.empty() ? std::string() : speaker + ": ";
  if (json_) {
    std::cout << CaptionJsonLines::final(segment, speaker) << "\n";
  } else if (textTerminal_) {
    // Bold cyan, yellow, magenta, green, then round again.
    static const char* colours[] = {"\033[1;36m", "\033[1;33m", "\033[1;35m", "\033[1;32m"};
    const size_t indent = CaptionLineWrap::width(lead);
    const size_t width = columns() - 1;
    // The text is indented under the lead only when more than ten columns would be left. At 79
    // columns with "You: " (5 columns), the text width is 74 and later lines are indented by 5. At
    // 12 columns it stays 12 with no indent.
    const size_t textWidth = width > indent + 10 ? width - indent : width;
    bool first = true;
    for (const std::string& line :
         CaptionLineWrap::wrap(CaptionLineWrap::words(segment.text), textWidth)) {
      if (first && !lead.empty()) {
        // The speaker's place picks one of four colours in turn, and the reset escape after the
        // lead keeps the text itself uncoloured.
        std::cout << colours[speakerIndex % 4] << lead << "\033[0m";
      } else if (textWidth < width) {
        std::cout << std::string(indent, ' ');
      }
      std::cout << line << "\n";
      first = false;
    }
  } else {
    std::cout << lead << segment.text << "\n";
  }
  std::cout.flush();
  redraw(true);
}

void CaptionView::volatileText(const std::string& text, const std::string& speaker) {
  volatile_ = text.empty() || speaker.empty() ? text : speaker + ": " + text;
  redraw(true);
}

void CaptionView::reading(const CaptionLevelReadingEvent& r, int64_t perSecond) {
  ++readings_;
  // Audio time follows the count of readings: 50 readings at 10 per second make 5000 ms. The max
  // keeps it from going back behind a segment's end.
  audioMs_ = std::max<int64_t>(audioMs_, static_cast<int64_t>(readings_) * 1000 / perSecond);
  if (meter_) meterLine_ = meterText(r);
  if (status_) {
    redraw(false);
  } else if (meter_ && readings_ % 6 == 0) {
    std::cerr << "level " << meterLine_ << "\n";  // four lines a second
  }
}

void CaptionView::audioReached(int64_t ms) { audioMs_ = std::max(audioMs_, ms); }

void CaptionView::message(const std::string& text) {
  eraseStatus();
  std::cerr << text << "\n" << std::flush;
  redraw(true);
}

void CaptionView::clear() {
  volatile_.clear();
  meterLine_.clear();
  progress_ = false;
  eraseStatus();
  // With status_ null, later redraws and erases return at once.
  status_ = nullptr;
}

}  // namespace quorvel::tools
