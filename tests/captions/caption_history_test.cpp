// The history of finals: time order, search, and its exports read back as files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "tools/quorvel-captions/caption_history.h"
#include "tools/quorvel-captions/caption_history_export.h"

namespace quorvel::captions {
namespace {

namespace Export = CaptionHistoryExport;

// One cue of a subtitle file read back.
struct ParsedCue {
  int64_t startMs;
  int64_t endMs;
  std::string text;  // its lines joined with spaces
};

int64_t parseTime(const std::string& h, const std::string& m, const std::string& s,
                  const std::string& ms) {
  return ((std::stoll(h) * 60 + std::stoll(m)) * 60 + std::stoll(s)) * 1000 + std::stoll(ms);
}

// Reads SubRip or WebVTT back: numbered (SubRip) or header-led (WebVTT) blocks of a timing line
// and text lines. Fails the test on anything else.
std::vector<ParsedCue> parseSubtitles(const std::string& file, bool vtt) {
  std::istringstream in(file);
  std::string line;
  if (vtt) {
    std::getline(in, line);
    EXPECT_EQ(line, "WEBVTT");
  }
  const std::regex timing(vtt ? R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) --> (\d\d):(\d\d):(\d\d)\.(\d\d\d))"
                              : R"((\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d))");
  std::vector<ParsedCue> cues;
  int number = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!vtt) {
      EXPECT_EQ(line, std::to_string(++number));
      std::getline(in, line);
    }
    std::smatch m;
    if (!std::regex_match(line, m, timing)) {
      ADD_FAILURE() << "not a timing line: " << line;
      return cues;
    }
    ParsedCue cue{parseTime(m[1], m[2], m[3], m[4]), parseTime(m[5], m[6], m[7], m[8]), ""};
    while (std::getline(in, line) && !line.empty()) cue.text += (cue.text.empty() ? "" : " ") + line;
    cues.push_back(cue);
  }
  return cues;
}

std::string unescapeVtt(std::string text) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, from.size(), to);
  }
  return text;
}

class UtcClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CaptionHistory, FinalsAreKeptInTheOrderSpoken) {
  CaptionHistory h;
  EXPECT_EQ(h.add({"You", 5000, 6000, "second", {}}), 0u);
  EXPECT_EQ(h.add({"Others", 3000, 4000, "first", {}}), 0u);
  EXPECT_EQ(h.add({"You", 5000, 5500, "same start, later", {}}), 2u);
  ASSERT_EQ(h.entries().size(), 3u);
  EXPECT_EQ(h.entries()[0].text, "first");
  EXPECT_EQ(h.entries()[1].text, "second");
  h.noteStart(2000);
  h.noteStart(9000);
  EXPECT_EQ(h.originMs(), 2000);
}

TEST(CaptionHistory, SearchIgnoresLetterCaseInAnyScript) {
  CaptionHistory h;
  h.add({"You", 1000, 2000, "Meet at the École Normale", {}});
  h.add({"Others", 3000, 4000, "STRASSE oder Straße", {}});
  h.add({"Others", 5000, 6000, "nothing here", {}});
  EXPECT_EQ(h.search("école"), std::vector<size_t>{0});
  EXPECT_EQ(h.search("  ÉCOLE normale "), std::vector<size_t>{0});
  // Full case folding: ß folds to ss.
  EXPECT_EQ(h.search("strasse oder strasse"), std::vector<size_t>{1});
  EXPECT_EQ(h.search("others"), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(h.search("absent"), std::vector<size_t>{});
  EXPECT_EQ(h.search(" "), (std::vector<size_t>{0, 1, 2}));
}

TEST_F(UtcClock, PlainTextHasTheTimeOfDayAndSpeakersOnlyInACall) {
  // 2026-01-01 09:30:05 UTC
  const int64_t t0 = 1767259805000;
  EXPECT_EQ(Export::text({{"", t0, t0 + 900, "One line\nnot two.", {}}}),
            "09:30:05  One line not two.\n");
  EXPECT_EQ(Export::text({{"You", t0, t0 + 900, "Hi.", {}}, {"Others", t0 + 61000, t0 + 62000, "Hello.", {}}}),
            "09:30:05  You: Hi.\n09:31:06  Others: Hello.\n");
}

TEST(CaptionHistoryExport, SubtitlesReadBackWithTheirTimesFromTheOrigin) {
  const int64_t origin = 1767259805000;
  const std::vector<CaptionFinal> finals = {
      {"", origin + 1200, origin + 3400, "The family of Dashwood had long been settled in Sussex.", {}},
      {"", origin + 4000, origin + 4800, "Tom & <Jerry>", {}},
  };
  for (const bool vtt : {false, true}) {
    SCOPED_TRACE(vtt ? "WebVTT" : "SubRip");
    const auto cues = parseSubtitles(
        Export::subtitles(finals, origin, vtt ? Export::Format::vtt : Export::Format::srt), vtt);
    ASSERT_EQ(cues.size(), 2u);
    // Without word times the words share the final's range by their length, the last ending
    // just before the final does.
    EXPECT_EQ(cues[0].startMs, 1200);
    EXPECT_GT(cues[0].endMs, 3300);
    EXPECT_LE(cues[0].endMs, 3400);
    EXPECT_EQ(cues[0].text, "The family of Dashwood had long been settled in Sussex.");
    EXPECT_EQ(cues[1].startMs, 4000);
    EXPECT_GT(cues[1].endMs, 4700);
    EXPECT_LE(cues[1].endMs, 4800);
    EXPECT_EQ(vtt ? unescapeVtt(cues[1].text) : cues[1].text, "Tom & <Jerry>");
  }
}

TEST(CaptionHistoryExport, ACallsCuesAreLedByTheirSpeakerAndCutAtWordTimes) {
  const int64_t origin = 50000;
  CaptionFinal you{"You", origin + 1000, origin + 9000,
                   "one two three four five six seven eight nine ten eleven twelve thirteen", {}};
  // Word times, with a long pause after "three": the cues start at their first word's own time.
  const std::vector<std::string> words = {"one", "two", "three", "four", "five", "six", "seven",
                                          "eight", "nine", "ten", "eleven", "twelve", "thirteen"};
  for (size_t i = 0; i < words.size(); ++i) {
    const int64_t s = origin + 1000 + static_cast<int64_t>(i) * 300 + (i >= 3 ? 4000 : 0);
    you.words.push_back({words[i], s, s + 250});
  }
  const std::vector<CaptionFinal> finals = {you, {"Others", origin + 9500, origin + 10000, "Yes.", {}}};
  const auto cues = parseSubtitles(Export::subtitles(finals, origin, Export::Format::srt), false);
  ASSERT_GE(cues.size(), 3u);
  EXPECT_EQ(cues.front().text.rfind("You: one", 0), 0u) << cues.front().text;
  EXPECT_EQ(cues.front().startMs, 1000);
  EXPECT_EQ(cues.back().text, "Others: Yes.");
  // Every cue is led by its speaker.
  std::string all;
  for (size_t c = 0; c + 1 < cues.size(); ++c) {
    ASSERT_EQ(cues[c].text.rfind("You: ", 0), 0u) << cues[c].text;
    const std::string spoken = cues[c].text.substr(5);
    all += (all.empty() ? "" : " ") + spoken;
    const std::string first = spoken.substr(0, spoken.find(' '));
    const auto w = std::find_if(you.words.begin(), you.words.end(),
                                [&](const CaptionWord& word) { return word.text == first; });
    ASSERT_NE(w, you.words.end()) << cues[c].text;
    EXPECT_EQ(cues[c].startMs, w->tStartMs - origin) << cues[c].text;
  }
  EXPECT_EQ(cues.back().startMs, 9500);
  // Every word once, in order, none lost to the cutting; no cue longer than 7 s or overlapping.
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_LE(cues[i].endMs - cues[i].startMs, 7000);
    if (i > 0) {
      EXPECT_GE(cues[i].startMs, cues[i - 1].endMs);
    }
  }
  EXPECT_EQ(all, you.text);
  // In WebVTT the speakers are voice spans.
  const std::string vtt = Export::subtitles(finals, origin, Export::Format::vtt);
  EXPECT_NE(vtt.find("\n<v You>one"), std::string::npos) << vtt;
  EXPECT_NE(vtt.find("\n<v Others>Yes."), std::string::npos) << vtt;
  EXPECT_EQ(vtt.find("You:"), std::string::npos) << vtt;
}

// Regression: one cue cutter for both speakers of a call pushed a speaker's cue behind the
// other's when they spoke at once, down to no time on screen at all.
TEST(CaptionHistoryExport, SpeakersTalkingAtOnceKeepTheirOwnTimes) {
  const std::vector<CaptionFinal> finals = {{"You", 1000, 4000, "one two three", {}},
                                            {"Others", 2000, 3000, "four five", {}}};
  const auto cues = parseSubtitles(Export::subtitles(finals, 0, Export::Format::vtt), true);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "<v You>one two three");
  EXPECT_EQ(cues[0].startMs, 1000);
  EXPECT_GT(cues[0].endMs, 3700);
  EXPECT_EQ(cues[1].text, "<v Others>four five");
  EXPECT_EQ(cues[1].startMs, 2000);
  EXPECT_GT(cues[1].endMs, 2800);
}

TEST(CaptionHistoryExport, TheFileNameChoosesTheFormat) {
  const std::vector<std::pair<std::string, std::optional<Export::Format>>> cases = {
      {"/tmp/call.srt", Export::Format::srt}, {"call.VTT", Export::Format::vtt},
      {"notes.txt", Export::Format::text},    {"call.srt.bak", std::nullopt},
      {"/tmp/dir.srt/call", std::nullopt},    {"call", std::nullopt},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(Export::formatForPath(path), format) << path;
}

}  // namespace
}  // namespace quorvel::captions
