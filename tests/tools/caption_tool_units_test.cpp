// The captioner's own rules: its command line, its subtitle cues and formats, its subtitle files,
// its messages and its --json lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "tests/support/temp_dir.h"
#include "tools/quorvel-caption/caption_cli_options.h"
#include "tools/quorvel-caption/caption_cues.h"
#include "tools/quorvel-caption/caption_json_lines.h"
#include "tools/quorvel-caption/caption_line_wrap.h"
#include "tools/quorvel-caption/caption_messages.h"
#include "tools/quorvel-caption/caption_subtitle_file.h"
#include "tools/quorvel-caption/caption_subtitles.h"
#include "tools/quorvel-caption/caption_view.h"

namespace quorvel::tools {
namespace {

// The time is split into hours, minutes, seconds and milliseconds. For example, 3,723,004 ms is 1
// h (3,600,000) + 2 min (120,000) + 3 s (3,000) + 4 ms, giving 01:02:03,004. Hours are padded to
// two digits but not capped, so 100 h prints as 100. A negative time prints as zero.
TEST(CaptionSubtitles, TimestampsUseTheFormatsSeparator) {
  EXPECT_EQ(CaptionSubtitles::timestamp(1234, ','), "00:00:01,234");
  EXPECT_EQ(CaptionSubtitles::timestamp(1234, '.'), "00:00:01.234");
  EXPECT_EQ(CaptionSubtitles::timestamp(0, ','), "00:00:00,000");
  EXPECT_EQ(CaptionSubtitles::timestamp(3'723'004, ','), "01:02:03,004");
  EXPECT_EQ(CaptionSubtitles::timestamp(100 * 3'600'000LL + 5, '.'), "100:00:00.005");
  EXPECT_EQ(CaptionSubtitles::timestamp(-40, ','), "00:00:00,000");
}

// Cues are numbered from 1 and each one ends with a blank line. The second cue's end of 2400 is
// below its start of 2500, so it is raised to 2500. An empty list gives an empty string.
TEST(CaptionSubtitles, SrtNumbersCuesFromOne) {
  // The second cue checks three things: a newline inside a line, a line of only a space, and an
  // empty line. Its expected output shows the newline becoming a space and the blank lines
  // dropped.
  const std::vector<CaptionCue> cues{{1234, 2000, {"hello there", "and here"}},
                                     {2500, 2400, {"two\nwords", " ", ""}}};
  EXPECT_EQ(CaptionSubtitles::srt(cues),
            "1\n00:00:01,234 --> 00:00:02,000\nhello there\nand here\n\n"
            // An end before its start is raised to the start; a line break inside a line, or an
            // empty line, would end the cue.
            "2\n00:00:02,500 --> 00:00:02,500\ntwo words\n\n");
  EXPECT_EQ(CaptionSubtitles::srt({}), "");
}

// A WebVTT file keeps its header even with no cues and uses '.' before the milliseconds. The
// characters <, > and & are escaped so a player does not read them as markup.
TEST(CaptionSubtitles, VttHasItsHeaderAndEscapesMarkup) {
  const std::vector<CaptionCue> cues{{1234, 2000, {"a <b> & c", "d"}}};
  EXPECT_EQ(CaptionSubtitles::vtt(cues),
            "WEBVTT\n\n00:00:01.234 --> 00:00:02.000\na &lt;b&gt; &amp; c\nd\n\n");
  EXPECT_EQ(CaptionSubtitles::vtt({}), "WEBVTT\n\n");
}

// With no arguments there is no file and no chosen input, so the default input is captioned.
// Captioning is paced, in locale en-US.
TEST(CaptionCliOptions, DefaultsCaptionTheDefaultInputInEnUs) {
  auto parsed = CaptionCliOptions::parse({});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(parsed));
  const auto& o = std::get<CaptionCliOptions>(parsed);
  EXPECT_FALSE(o.file);
  EXPECT_TRUE(o.inputs.empty());
  EXPECT_FALSE(o.call);
  EXPECT_EQ(o.locale, "en-US");
  EXPECT_TRUE(o.paced);
}

// Both "--opt value" and "--opt=value" spellings are mixed here. --terms splits only on commas, so
// "beta gamma" keeps its space and the empty entry between two commas is kept.
TEST(CaptionCliOptions, ReadsEveryOption) {
  auto parsed = CaptionCliOptions::parse({"--locale", "en-GB", "--terms=alpha,beta gamma,,delta",
                                          "--profanity-filter", "--unpaced", "--srt", "a.srt",
                                          "--vtt=b.vtt", "--meter", "talk.wav"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(parsed));
  const auto& o = std::get<CaptionCliOptions>(parsed);
  EXPECT_EQ(o.locale, "en-GB");
  EXPECT_EQ(o.terms, (std::vector<std::string>{"alpha", "beta gamma", "", "delta"}));
  EXPECT_TRUE(o.profanityFilter);
  EXPECT_FALSE(o.paced);
  EXPECT_EQ(o.srtPath, "a.srt");
  EXPECT_EQ(o.vttPath, "b.vtt");
  EXPECT_TRUE(o.meter);
  EXPECT_EQ(o.file, "talk.wav");
  // --fast-as-decoded clears paced just as --unpaced does. An --input without "=label" gets no
  // label (nullopt).
  auto fast = CaptionCliOptions::parse({"--fast-as-decoded", "--input", "mic-1"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(fast));
  EXPECT_FALSE(std::get<CaptionCliOptions>(fast).paced);
  EXPECT_EQ(std::get<CaptionCliOptions>(fast).inputs,
            (std::vector<CaptionInputChoice>{{"mic-1", std::nullopt}}));
}

// Each list must come back as an Error with a non-empty message. The lists cover an unknown flag,
// a missing value, a blank locale, and two audio sources at once. They also cover a value given to
// a flag that takes none, and line lengths that are not positive whole numbers. Other lists give
// cue seconds that are zero, negative, in exponent form, too large or only a dot, --raw without
// "-", an unknown raw sample type, and model commands mixed with each other or with captioning.
TEST(CaptionCliOptions, RefusesBadCombinationsWithAReason) {
  const std::vector<std::vector<std::string>> bad{
      {"--bogus"},
      {"--locale"},
      {"--locale", " "},
      {"a.wav", "b.wav"},
      {"--input", "mic", "a.wav"},
      {"--list-inputs", "a.wav"},
      {"--install-locale", "en-US", "--input", "mic"},
      {"--srt", "x", "--vtt", "x"},
      {"--unpaced=yes"},
      {"--meter=1"},
      {"--json=1"},
      {"--max-line-length", "0"},
      {"--max-line-length", "-5"},
      {"--max-line-length", "4.5"},
      {"--max-line-length", "forty"},
      {"--max-line-length"},
      {"--max-cue-seconds", "0"},
      {"--max-cue-seconds", "-1"},
      {"--max-cue-seconds", "1e3"},
      {"--max-cue-seconds", "9999"},
      {"--max-cue-seconds", "."},
      {"-", "a.wav"},
      {"--input", "mic", "-"},
      {"--raw", "s16le:16000:1"},
      {"--raw", "s16le:16000:1", "a.wav"},
      {"--raw", "s16le:16000:1", "--input", "mic"},
      {"--raw", "s24le:16000:1", "-"},
      {"--install-model"},
      {"--install-model", "a", "b.wav"},
      {"--install-model", "a", "--remove-model", "b"},
      {"--list-models", "--input", "mic"},
      {"--remove-model", "a", "--list-inputs"},
  };
  for (const auto& args : bad) {
    auto parsed = CaptionCliOptions::parse(args);
    // Only the first argument is streamed. A failing case is therefore told apart by its first
    // word alone.
    ASSERT_TRUE(std::holds_alternative<CaptionCliOptions::Error>(parsed)) << args[0];
    EXPECT_FALSE(std::get<CaptionCliOptions::Error>(parsed).message.empty());
  }
}

TEST(CaptionCliOptions, ModelCommandsTakeNamesInTheirOrder) {
  // --install-model may repeat, in either spelling, and the names keep their order on the command
  // line.
  auto parsed = CaptionCliOptions::parse({"--install-model", "speech", "--install-model=punct"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(parsed));
  EXPECT_EQ(std::get<CaptionCliOptions>(parsed).installModels,
            (std::vector<std::string>{"speech", "punct"}));
  parsed = CaptionCliOptions::parse({"--remove-model", "speech"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(parsed));
  EXPECT_EQ(std::get<CaptionCliOptions>(parsed).removeModel, "speech");
}

TEST(CaptionCliOptions, ReadsTheScriptingAndSubtitleOptions) {
  // A lone "-" as the audio argument makes readsStandardInput() true. A line length of 30 and cue
  // seconds of 2.5 are read as given.
  auto parsed =
      CaptionCliOptions::parse({"--json", "--max-line-length", "30", "--max-cue-seconds=2.5", "-"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(parsed));
  const auto& o = std::get<CaptionCliOptions>(parsed);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.maxLineLength, 30u);
  EXPECT_DOUBLE_EQ(o.maxCueSeconds, 2.5);
  EXPECT_TRUE(o.readsStandardInput());
  // Without these flags the limits are 42 characters a line and 7 seconds a cue.
  const auto defaults = std::get<CaptionCliOptions>(CaptionCliOptions::parse({"talk.wav"}));
  EXPECT_EQ(defaults.maxLineLength, 42u);
  EXPECT_DOUBLE_EQ(defaults.maxCueSeconds, 7.0);
  EXPECT_FALSE(defaults.json);
  EXPECT_FALSE(defaults.readsStandardInput());
  // --version wins over the other options, as --help does.
  auto version = CaptionCliOptions::parse({"a.wav", "--input", "mic", "--version"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(version));
  EXPECT_TRUE(std::get<CaptionCliOptions>(version).version);
}

// A raw format is exactly three colon-separated fields: sample type, rate and channels. The rate
// must lie between 8000 and 192000 (7999 and 192001 are refused), and the channels between 1 and
// 8. Rate and channels must be plain digits, with no sign or "k". The sample type must be one of
// the lowercase names s16le, s32le or f32le.
TEST(CaptionCliOptions, RawFormatsAreSampleRateAndChannels) {
  using Format = CaptionAudioSource::StreamFormat;
  using Sample = Format::Sample;
  const std::vector<std::pair<std::string, std::optional<Format>>> cases = {
      {"s16le:16000:1", Format{Sample::int16, 16000, 1}},
      {"f32le:48000:2", Format{Sample::float32, 48000, 2}},
      {"s32le:8000:8", Format{Sample::int32, 8000, 8}},
      {"s16le:7999:1", std::nullopt},   {"s16le:192001:1", std::nullopt},
      {"s16le:16000:0", std::nullopt},  {"s16le:16000:9", std::nullopt},
      {"s16le:16000", std::nullopt},    {"s16le:16000:1:1", std::nullopt},
      {"s16le:16k:1", std::nullopt},    {"s16le::1", std::nullopt},
      {"S16_LE:16000:1", std::nullopt}, {"u8:16000:1", std::nullopt},
      {"s16le:+16000:1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, format] : cases) {
    EXPECT_EQ(CaptionCliOptions::parseRawFormat(text), format) << text;
  }
  // The --raw=... spelling sets the same format field as the space-separated one.
  const auto o = std::get<CaptionCliOptions>(CaptionCliOptions::parse({"--raw=f32le:44100:2", "-"}));
  EXPECT_EQ(o.raw, (Format{Sample::float32, 44100, 2}));
  EXPECT_TRUE(o.readsStandardInput());
}

TEST(CaptionLineWrap, BreaksOnlyBetweenWordsAndCountsCharactersNotBytes) {
  using CaptionLineWrap::words;
  using CaptionLineWrap::wrap;
  // "café naïve" is 12 bytes but 10 code points, and width counts code points.
  EXPECT_EQ(CaptionLineWrap::width("café naïve"), 10u);
  // The wrap fills greedily: "the quick" is 9 columns, and adding " brown" would make 15, more
  // than 10.
  EXPECT_EQ(wrap(words("the quick brown fox jumps"), 10),
            (std::vector<std::string>{"the quick", "brown fox", "jumps"}));
  // Ten characters of two-byte letters still fit in ten columns.
  EXPECT_EQ(wrap(words("éééé ééééé ab"), 10), (std::vector<std::string>{"éééé ééééé", "ab"}));
  // A word wider than a line is cut between characters, never inside one.
  EXPECT_EQ(wrap(words("ééééééé x"), 3), (std::vector<std::string>{"ééé", "ééé", "é x"}));
  EXPECT_TRUE(wrap({}, 10).empty());
}

// balancedTwoLines returns one line if the text fits on one. Otherwise it returns two lines split
// to be as even as possible, or nothing if two lines cannot hold the text.
TEST(CaptionLineWrap, TwoLinesAreBalancedAndThreeAreRefused) {
  using CaptionLineWrap::balancedTwoLines;
  using CaptionLineWrap::words;
  EXPECT_EQ(balancedTwoLines(words("short line"), 42), (std::vector<std::string>{"short line"}));
  // Greedy filling would leave "seven" alone on the second line.
  EXPECT_EQ(balancedTwoLines(words("one two three four five six seven"), 30),
            (std::vector<std::string>{"one two three four", "five six seven"}));
  // The splits 9 + 4 and 4 + 9 are equally uneven. The test expects the shorter line first.
  EXPECT_EQ(balancedTwoLines(words("aaaa bbbb cccc"), 9),
            (std::vector<std::string>{"aaaa", "bbbb cccc"}));
  // The text is 24 characters, and two lines of 9 hold at most 18 with spaces between the words,
  // so the result is empty.
  EXPECT_TRUE(balancedTwoLines(words("aaaa bbbb cccc dddd eeee"), 9).empty());
}

// What every cue of a subtitle track must satisfy, and that no word went missing.
void expectConventionalCues(const std::vector<CaptionCue>& cues, const std::string& text,
                            size_t maxLine, int64_t maxMs) {
  // Every line of every cue is joined with single spaces. Comparing the result to the final's text
  // at the end catches a word that was lost, added or moved.
  std::string shown;
  // Starting at 0 also refuses a first cue that starts before zero.
  int64_t previousEnd = 0;
  for (const CaptionCue& cue : cues) {
    // The empty check keeps front() from being called on a cue with no lines. That case is
    // reported by the check below it.
    SCOPED_TRACE(cue.lines.empty() ? "" : cue.lines.front());
    EXPECT_GE(cue.lines.size(), 1u);
    EXPECT_LE(cue.lines.size(), 2u);
    for (const std::string& line : cue.lines) {
      EXPECT_LE(CaptionLineWrap::width(line), maxLine) << line;
      shown += (shown.empty() ? "" : " ") + line;
    }
    EXPECT_GE(cue.tStartMs, previousEnd) << "cues never overlap";
    EXPECT_GE(cue.tEndMs, cue.tStartMs);
    EXPECT_LE(cue.tEndMs - cue.tStartMs, maxMs);
    previousEnd = cue.tEndMs;
  }
  EXPECT_EQ(shown, text);
}

// A final the length of the ones continuous speech gives (441 characters in 30 s): it used to be
// one cue of one line.
TEST(CaptionCueSplitter, ALongFinalBecomesConventionalCuesAtItsWordTimes) {
  // Words cycle through the vocabulary until the text reaches 441 characters.
  std::vector<CaptionWord> words;
  std::string text;
  const std::vector<std::string> vocabulary{"the",  "family", "of",      "dashwood", "had",
                                            "long", "been",   "settled", "in",       "sussex"};
  int64_t at = 1000;
  while (text.size() < 441) {
    const std::string& w = vocabulary[words.size() % vocabulary.size()];
    // A word lasts 120 ms plus 40 ms a letter, so "family" lasts 120 + 240 = 360 ms. A 30 ms gap
    // follows each word.
    const int64_t length = 120 + 40 * static_cast<int64_t>(w.size());
    words.push_back({w, at, at + length});
    text += (text.empty() ? "" : " ") + w;
    at += length + 30;
  }
  CaptionCueSplitter splitter;
  // The final runs from 1000 ms to the end of its last word, which is where `at` stands once the
  // last gap is taken off.
  const std::vector<CaptionCue> cues = splitter.split(text, 1000, at, words);
  ASSERT_GE(cues.size(), 5u);
  expectConventionalCues(cues, text, 42, 7000);
  // Each cue starts with its first word and ends with its last.
  size_t word = 0;
  // A cue's word count is found by splitting its lines again, so `word` ends just past the cue's
  // last word. This holds only because no word in the vocabulary is wider than 42 characters and
  // none is cut up.
  for (const CaptionCue& cue : cues) {
    EXPECT_EQ(cue.tStartMs, words[word].tStartMs);
    for (const std::string& line : cue.lines) word += CaptionLineWrap::words(line).size();
    EXPECT_EQ(cue.tEndMs, words[word - 1].tEndMs);
  }
}

TEST(CaptionCueSplitter, TheTimeLimitCutsACueThatWouldStillFit) {
  // Four short words a second and a half apart: they fit on one line, not in three seconds.
  const std::vector<CaptionWord> words{
      {"one", 0, 500}, {"two", 1500, 2000}, {"three", 3000, 3500}, {"four", 4500, 5000}};
  // The limits are 42 columns a line and 3000 ms a cue. "one two" spans 0–2000. Adding "three"
  // would stretch the cue to 3500, over 3000, so a new cue starts at 3000.
  CaptionCueSplitter splitter(CaptionCueLimits{42, 3000});
  EXPECT_EQ(splitter.split("one two three four", 0, 5000, words),
            (std::vector<CaptionCue>{{0, 2000, {"one two"}}, {3000, 5000, {"three four"}}}));
}

TEST(CaptionCueSplitter, CustomLimitsAndNoWordTimes) {
  // Without word times the words share the final's range by their length.
  const std::string text =
      "without word times the words share the range of their final in proportion to length";
  // Lines are limited to 20 columns. The 8500 ms from 10000 to 18500 is shared out by word length,
  // so the last cue ends near the final's end but not past it.
  CaptionCueSplitter splitter(CaptionCueLimits{20, 60000});
  const std::vector<CaptionCue> cues = splitter.split(text, 10000, 18500, {});
  ASSERT_GE(cues.size(), 3u);
  expectConventionalCues(cues, text, 20, 60000);
  EXPECT_EQ(cues.front().tStartMs, 10000);
  EXPECT_LE(cues.back().tEndMs, 18500);
  EXPECT_GT(cues.back().tEndMs, 17500);
}

TEST(CaptionCueSplitter, CuesOfLaterFinalsNeverOverlapEarlierOnes) {
  CaptionCueSplitter splitter;
  // Each word gets its own time here.
  const auto first =
      splitter.split("first words", 1000, 3000, {{"first", 1000, 2000}, {"words", 2000, 3000}});
  // The next final's words begin before the last cue ended (recognizers may overlap a little).
  const auto second = splitter.split("next", 2800, 3600, {{"next", 2800, 3600}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The second final's word starts at 2800, before the first cue's end at 3000. Its cue is moved
  // to start at 3000 and keeps its own end of 3600.
  EXPECT_EQ(second.front().tStartMs, 3000);
  EXPECT_EQ(second.front().tEndMs, 3600);
  // A word held longer than a cue may last is cut short; a word wider than a line is cut up.
  const auto held = splitter.split("mmmmmmmm", 4000, 20000, {{"mmmmmmmm", 4000, 20000}});
  // With the default 7000 ms limit, the cue of a word held from 4000 to 20000 ends at 4000 + 7000
  // = 11000.
  EXPECT_EQ(held, (std::vector<CaptionCue>{{4000, 11000, {"mmmmmmmm"}}}));
  CaptionCueSplitter narrow(CaptionCueLimits{4, 7000});
  // The ten-character word is cut into pieces of four at most. Its 1000 ms is shared by
  // characters, so "abcd" gets 4/10 of it and ends at 400.
  EXPECT_EQ(narrow.split("abcdefghij", 0, 1000, {{"abcdefghij", 0, 1000}}),
            (std::vector<CaptionCue>{{0, 400, {"abcd"}}, {400, 1000, {"efgh", "ij"}}}));
}

// Filled greedily, a final's last cue can be a word or two on screen for a moment; the last two
// cues share their words out instead.
TEST(CaptionCueSplitter, TheLastCueOfAFinalIsNotLeftWithAWordAlone) {
  std::vector<CaptionWord> words;
  std::string text;
  for (int i = 0; i < 9; ++i) {
    // There are eight seven-character words and a last word "end". Word i runs from i·500 to i·500
    // + 400.
    const std::string w = i == 8 ? "end" : "word" + std::to_string(i) + "xx";  // 7 characters
    words.push_back({w, i * 500, i * 500 + 400});
    text += (text.empty() ? "" : " ") + w;
  }
  // With 16 columns, two seven-character words (15 with the space) fit on a line but three do not,
  // so a cue holds at most four words.
  CaptionCueSplitter splitter(CaptionCueLimits{16, 7000});
  // 4400 is the end of the last word (8·500 + 400).
  const std::vector<CaptionCue> cues = splitter.split(text, 0, 4400, words);
  // Greedy: two words a line, so 4 + 4 + 1 words; shared out: 4 + 2 + 3.
  ASSERT_EQ(cues.size(), 3u);
  expectConventionalCues(cues, text, 16, 7000);
  // The middle cue ends at word5xx's end, 5·500 + 400 = 2900. The last cue starts at word6xx's
  // start, 3000.
  EXPECT_EQ(cues[1].lines, (std::vector<std::string>{"word4xx word5xx"}));
  // The last cue's text is 19 columns. Its split is 7 + 11 rather than 15 + 3, the balanced two
  // lines.
  EXPECT_EQ(cues[2].lines, (std::vector<std::string>{"word6xx", "word7xx end"}));
  EXPECT_EQ(cues[1].tEndMs, 2900);
  EXPECT_EQ(cues[2].tStartMs, 3000);
}

// A temporary directory whose files a test writes as it names them.
class TempDirectory : public support::TempDir {
 public:
  TempDirectory() : support::TempDir("quorvel-caption-units") {}
  // Given content, the file is written in binary and replaces any old content. Without content,
  // only the path is returned, for names the test makes into links or directories, or leaves
  // absent.
  std::string file(const std::string& name, const std::optional<std::string>& content = {}) const {
    const std::string p = support::TempDir::file(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is whole before the path is returned.
    if (content) std::ofstream(p, std::ios::binary) << *content;
    return p;
  }
};

TEST(CaptionSubtitleFile, KnowsEachFormatByItsBeginning) {
  using F = CaptionSubtitleFormat;
  // Each case gives the first bytes of a file, a format, and whether they should look like that
  // format.
  const std::vector<std::tuple<std::string, F, bool>> cases{
      {"1\n00:00:01,000 --> 00:00:02,000\nhello\n", F::srt, true},
      {"\xEF\xBB\xBF\r\n\r\n12\r\n01:02:03,4 --> 01:02:04,500\r\n", F::srt, true},
      {"1\n00:00:01.000 --> 00:00:02.000\n", F::srt, true},
      {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhello\n", F::srt, false},
      {"RIFF\x24\x08\0\0WAVEfmt ", F::srt, false},
      {"hello\n00:00:01,000 --> 00:00:02,000\n", F::srt, false},
      {"WEBVTT\n\n", F::vtt, true},
      {"\xEF\xBB\xBFWEBVTT - a title\n", F::vtt, true},
      {"WEBVTT", F::vtt, true},
      {"WEBVTTX\n", F::vtt, false},
      {"1\n00:00:01,000 --> 00:00:02,000\n", F::vtt, false},
  };
  for (const auto& [head, format, expected] : cases) {
    EXPECT_EQ(CaptionSubtitleFile::looksLike(head, format), expected) << head;
  }
}

// `--srt lecture.m4a` used to empty the recording; `--srt in.wav in.wav` the input.
TEST(CaptionSubtitleFile, RefusesPathsThatWouldDestroyAFile) {
  TempDirectory dir;
  // The explicit length of 16 writes exactly those bytes.
  const std::string audio = dir.file("in.wav", std::string("RIFF....WAVEfmt ", 16));
  const std::string srt = dir.file("old.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n\n");
  const std::string vtt = dir.file("old.vtt", "WEBVTT\n\n");
  const std::string empty = dir.file("empty.srt", "");
  const std::string notes = dir.file("notes.txt", "my notes\n");
  // The link has a subtitle name but leads to the audio.
  std::filesystem::create_symlink(audio, dir.file("link.srt"));
  std::filesystem::create_directory(dir.file("folder"));
  using F = CaptionSubtitleFormat;
  struct Case {
    std::string path;
    F format;
    bool refused;
  };
  // Refused: the audio itself, by any spelling or link; a file that is not a subtitle file or is
  // of the other format; a directory. Allowed: a subtitle file of the matching format, an empty
  // file, and a path that does not exist yet.
  const std::vector<Case> cases{
      {audio, F::srt, true},
      {dir.file("") + "./in.wav", F::vtt, true},  // the same file by another spelling
      {dir.file("link.srt"), F::srt, true},       // a link to the audio
      {notes, F::srt, true},
      {vtt, F::srt, true},  // a subtitle file, but of the other format
      {srt, F::vtt, true},
      {dir.file("folder"), F::srt, true},
      {srt, F::srt, false},
      {vtt, F::vtt, false},
      {empty, F::vtt, false},
      {dir.file("new.srt"), F::srt, false},
  };
  for (const Case& c : cases) {
    const auto refusal = CaptionSubtitleFile::refusal(c.path, c.format, audio);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.path << ": " << refusal.value_or("");
    if (refusal) {
      // The refusal must name the path as the user gave it.
      EXPECT_NE(refusal->find(c.path), std::string::npos) << *refusal;
    }
  }
  // Reading standard input there is no audio file; a recording is still no subtitle file.
  EXPECT_TRUE(CaptionSubtitleFile::refusal(audio, F::srt, std::nullopt).has_value());
}

TEST(CaptionSubtitleFile, ReplacesTheFileWholeAndLeavesNothingBeside) {
  TempDirectory dir;
  const std::string path = dir.file("talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nold\n\n");
  // A mode other than the usual default is set, to show that replacing keeps it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  CaptionSubtitleFile file(path);
  EXPECT_FALSE(file.cannotWrite());
  // An empty result means the replace succeeded.
  ASSERT_FALSE(file.replace("new content\n"));
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "new content\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the file keeps its permissions";
  // Only the subtitle file remains, so no temporary file is left beside it.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"talk.srt"}));

  // A replace that cannot land (the path is a directory) leaves it as it was and no temporary
  // file behind.
  std::filesystem::create_directory(dir.file("taken"));
  CaptionSubtitleFile blocked(dir.file("taken"));
  // The replace must report an error when its target is a directory.
  EXPECT_TRUE(blocked.replace("x", true).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken")));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"taken", "talk.srt"}));
  // cannotWrite reports a path whose directory does not exist.
  EXPECT_TRUE(CaptionSubtitleFile(dir.file("missing/x.srt")).cannotWrite().has_value());
}

// Our tools word their own messages: nothing of another platform, no protocol field names.
TEST(CaptionMessages, SpeakOfThisMachineAndTheFlags) {
  using Code = CaptionEngineErrorCode;
  using Source = CaptionFailureContext::Source;
  // The lambda builds a failure context with a file, an input and a label. By default a sound
  // server is present and en-US is the only supported locale.
  auto context = [](Source source, bool server = true, std::string label = "CI-Mic") {
    CaptionFailureContext c;
    c.source = source;
    c.file = "talk.m4a";
    c.input = "ci_mic";
    c.inputLabel = std::move(label);
    c.locale = "en-US";
    c.soundServer = server;
    c.supportedLocales = {"en-US"};
    return c;
  };
  // tlh-QO is not among the supported locales. This changes the missing-model message from a hint
  // to install the model into a statement that no model exists.
  CaptionFailureContext klingon = context(Source::file);
  klingon.locale = "tlh-QO";
  struct Case {
    std::string message;
    std::string says;
  };
  // Each message must contain its expected phrase. The input message names the input by its label,
  // then its name in brackets. With an empty label and no chosen input, the message falls back to
  // "no default audio input".
  const std::vector<Case> cases{
      {CaptionMessages::startFailure(Code::modelMissing, context(Source::file)),
       "pass --install-if-missing"},
      {CaptionMessages::startFailure(Code::modelMissing, klingon), "no speech model for tlh-QO"},
      {CaptionMessages::installFailure(Code::modelMissing, klingon), "models: en-US"},
      {CaptionMessages::startFailure(Code::audioUnavailable, context(Source::input, false)),
       "no sound server running (PulseAudio or PipeWire)"},
      {CaptionMessages::startFailure(Code::audioUnavailable,
                                     context(Source::defaultInput, true, "")),
       "no default audio input"},
      {CaptionMessages::startFailure(Code::audioUnavailable, context(Source::input)),
       "CI-Mic [ci_mic]"},
      {CaptionMessages::startFailure(Code::audioUnavailable, context(Source::file)), "talk.m4a"},
      {CaptionMessages::startFailure(Code::audioUnavailable, context(Source::standardInput)),
       "standard input"},
      {CaptionMessages::startFailure(Code::unsupported, context(Source::file)), "this build"},
      {CaptionMessages::startFailure(Code::startFailed, context(Source::file)), "recognizer"},
      {CaptionMessages::noSpeech(context(Source::defaultInput)), "CI-Mic"},
      {CaptionMessages::sessionFailure(context(Source::file)), "recognizer failed"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.message.find(c.says), std::string::npos) << c.message;
    // None of these words may appear in any message.
    for (const char* foreign : {"Mac", "macOS", "SpeechTranscriber", "SpeechAnalyzer",
                                "System Settings", "installIfMissing", "CAPTIONS_"}) {
      EXPECT_EQ(c.message.find(foreign), std::string::npos) << c.message;
    }
  }
  // Matching ignores case and needs only the language to match, so en-AU counts as supported when
  // en-US is.
  EXPECT_TRUE(CaptionMessages::localeSupported("EN-us", {"en-US"}));
  EXPECT_TRUE(CaptionMessages::localeSupported("en-AU", {"en-US"}));
  EXPECT_FALSE(CaptionMessages::localeSupported("de-DE", {"en-US"}));
}

TEST(CaptionJsonLines, OneObjectPerFinalWithItsWordsWhenTimed) {
  CaptionSegmentEvent s{"s1",
                        4,
                        CaptionSegmentEvent::Kind::final,
                        1200,
                        2500,
                        "say \"hi\"\nnow",
                        "en-US",
                        {{"say", 1200, 1500}, {"\"hi\"", 1600, 2500}}};
  // The text's newline and quotes must be escaped so the whole object stays on one line.
  const std::string line = CaptionJsonLines::final(s);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line),
            (nlohmann::json{{"text", "say \"hi\"\nnow"},
                            {"startMs", 1200},
                            {"endMs", 2500},
                            {"words",
                             {{{"text", "say"}, {"startMs", 1200}, {"endMs", 1500}},
                              {{"text", "\"hi\""}, {"startMs", 1600}, {"endMs", 2500}}}}}));
  s.words.clear();
  // The exact string fixes the key order (text, startMs, endMs) and shows that there is no
  // whitespace. The words key is omitted when there are no word times, and the id and locale are
  // not written.
  EXPECT_EQ(CaptionJsonLines::final(s),
            R"({"text":"say \"hi\"\nnow","startMs":1200,"endMs":2500})");
  // A byte that is not valid UTF-8 must still give parseable JSON with a string text.
  s.text = "bad \xFF byte";
  EXPECT_TRUE(nlohmann::json::parse(CaptionJsonLines::final(s))["text"].is_string());
}

TEST(CaptionView, TheWordsBeingHeardAreCutAtAWordBoundary) {
  // The tail keeps the end of the text within the width, and the ellipsis counts as one column. "…
  // brown fox" is 11 columns; "… quick brown fox" would be 17, over 12.
  EXPECT_EQ(CaptionView::tail("the quick brown fox", 40), "the quick brown fox");
  EXPECT_EQ(CaptionView::tail("the quick brown fox", 12), "… brown fox");
  EXPECT_EQ(CaptionView::tail("the quick brown fox", 5), "… fox");
  // A single word wider than the width is cut inside the word, with no space after the ellipsis: 1
  // + 5 = 6 columns.
  EXPECT_EQ(CaptionView::tail("antidisestablishment", 6), "…hment");
  // 65,400 ms is 65 s, shown as 1:05 with the leftover milliseconds dropped. 3,723,000 ms is 1 h 2
  // min 3 s, so an hours field appears.
  EXPECT_EQ(CaptionView::clock(65'400), "1:05");
  EXPECT_EQ(CaptionView::clock(3'723'000), "1:02:03");
}

}  // namespace
}  // namespace quorvel::tools
