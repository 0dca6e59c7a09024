// quorvel-caption driven as a user's shell would: arguments in, exit status, standard output
// and standard error out, over pipes (so its output is not a terminal: one line per final), or on
// a terminal where what it shows there is tested.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/sound_server_module.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"
#include "tests/tools/tool_process.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTool = std::string(QUORVEL_BINARY_DIR) + "/bin/quorvel-caption";
const std::string kLibrivox = "/usr/share/pocketsphinx/test/data/librivox/";

struct Cue {
  int number = 0;
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::vector<std::string> lines;
  std::string text() const {
    std::string t;
    for (const auto& l : lines) t += (t.empty() ? "" : " ") + l;
    return t;
  }
};

int64_t parseTime(const std::smatch& m, size_t first) {
  return ((std::stoll(m[first]) * 60 + std::stoll(m[first + 1])) * 60 + std::stoll(m[first + 2])) *
             1000 +
         std::stoll(m[first + 3]);
}

// Cues of a SubRip (separator ',') or WebVTT (separator '.') file; a malformed block fails.
std::vector<Cue> parseCues(const std::string& content, char separator, bool numbered) {
  const std::string sep = separator == ',' ? "," : "\\.";
  const std::regex times("^(\\d{2,}):(\\d{2}):(\\d{2})" + sep +
                         "(\\d{3}) --> (\\d{2,}):(\\d{2}):(\\d{2})" + sep + "(\\d{3})$");
  std::vector<Cue> cues;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Cue cue;
    if (numbered) {
      cue.number = std::stoi(line);
      EXPECT_TRUE(std::getline(in, line));
    }
    std::smatch m;
    if (!std::regex_match(line, m, times)) {
      ADD_FAILURE() << "not a cue timing line: " << line;
      return cues;
    }
    cue.startMs = parseTime(m, 1);
    cue.endMs = parseTime(m, 5);
    while (std::getline(in, line) && !line.empty()) cue.lines.push_back(line);
    EXPECT_FALSE(cue.lines.empty()) << "a cue without text";
    cues.push_back(cue);
  }
  return cues;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using support::TempDir;

// The librivox recordings (16 kHz mono 16-bit, 24.7 s together) joined into one WAV file, with
// `gapSeconds` of silence after each (a second: each ends in its own final line; none: the
// speech runs on), `times` over.
bool joinRecordings(const std::vector<std::string>& paths, const std::string& out,
                    int gapSeconds = 1, int times = 1) {
  support::WavAudio once;
  for (const auto& path : paths) {
    const auto wav = support::readWav(path);
    if (!wav || wav->sampleRate != 16000 || wav->channels != 1) return false;
    once.sampleRate = wav->sampleRate;
    once.samples.insert(once.samples.end(), wav->samples.begin(), wav->samples.end());
    once.appendSilence(int64_t{1000} * gapSeconds);
  }
  support::WavAudio joined = once;
  for (int i = 1; i < times; ++i)
    joined.samples.insert(joined.samples.end(), once.samples.begin(), once.samples.end());
  return support::writeWav(out, joined);
}

std::vector<std::string> librivoxParts() {
  std::vector<std::string> parts;
  for (const char* n : {"0870", "0880", "0890", "0920", "0930"}) {
    parts.push_back(kLibrivox + "sense_and_sensibility_01_austen_64kb-" + n + ".wav");
  }
  return parts;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Code points, as subtitle line lengths count them.
size_t width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Subtitles as usually made: at most two lines of at most maxLine characters, at most maxMs on
// screen, in order and never overlapping, within the audio.
void expectConventionalCues(const std::vector<Cue>& cues, size_t maxLine, int64_t maxMs,
                            int64_t audioMs) {
  int64_t previousEnd = 0;
  for (const Cue& cue : cues) {
    SCOPED_TRACE("cue " + std::to_string(cue.number) + ": " + cue.text());
    EXPECT_LE(cue.lines.size(), 2u);
    for (const std::string& line : cue.lines) EXPECT_LE(width(line), maxLine) << line;
    EXPECT_GE(cue.startMs, previousEnd);
    EXPECT_LE(cue.startMs, cue.endMs);
    EXPECT_LE(cue.endMs - cue.startMs, maxMs);
    EXPECT_LE(cue.endMs, audioMs);
    previousEnd = cue.endMs;
  }
}

// What the engine's own texts say of other platforms and of protocol fields; users never see it.
void expectOurOwnWords(const std::string& text) {
  for (const char* foreign : {"Mac", "macOS", "SpeechTranscriber", "SpeechAnalyzer",
                              "System Settings", "installIfMissing", "CAPTIONS_"}) {
    EXPECT_EQ(text.find(foreign), std::string::npos) << text;
  }
}

bool hasRecognizer() {
#ifdef QUORVEL_TEST_HAS_RECOGNIZER
  return true;
#else
  return false;
#endif
}

TEST(QuorvelCaption, HelpListsTheExitCodes) {
  ToolRun run = runTool(kTool, {"--help"}, 30s);
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Usage: quorvel-caption"), std::string::npos);
  for (const char* code : {"  2  bad arguments", "  3  the audio file", "  4  unknown input device",
                           "  5  the locale's speech model is missing"}) {
    EXPECT_NE(run.out.find(code), std::string::npos) << code;
  }
  for (const char* flag :
       {"--json", "--max-line-length N", "--max-cue-seconds S", "--version", "  -  "}) {
    EXPECT_NE(run.out.find(flag), std::string::npos) << flag;
  }
}

TEST(QuorvelCaption, VersionPrintsTheVersion) {
  ToolRun run = runTool(kTool, {"--version"}, 30s);
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("quorvel-caption \\d+\\.\\d+\\.\\d+\n")))
      << run.out;
}

TEST(QuorvelCaption, DistinctExitCodesForEachKindOfMistake) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--locale"}, 2, "--locale needs a value"},
      {{"--input", "x", dir.file("a.wav")}, 2, "not both"},
      {{dir.file("missing.wav")}, 3, "no such audio file: " + dir.file("missing.wav")},
      {{"/"}, 3, "cannot read audio file: /"},
      {{"--input", "no-such-device-anywhere"}, 4, "unknown input device: no-such-device-anywhere"},
      {{"--srt", "/nonexistent-dir/x.srt", "/"}, 3, "cannot read audio file"},
      {{"--srt", "/nonexistent-dir/x.srt"}, 8, "cannot write /nonexistent-dir/x.srt"},
      {{"--max-line-length", "0"}, 2, "--max-line-length needs a whole number"},
      {{"--max-cue-seconds", "soon"}, 2, "--max-cue-seconds needs a number of seconds"},
      // --model on a directory that is not there used to say it held no model.
      {{"--model", dir.file("no-such-model"), "/"},
       5,
       "the model directory " + dir.file("no-such-model") + " does not exist"},
      {{"--model", "/etc/hostname", "/"}, 5, "/etc/hostname is not a directory"},
      {{"--call", "--input", "mic"}, 2, "--call chooses both inputs itself"},
  };
  for (const Case& c : cases) {
    ToolRun run = runTool(kTool, c.args, 60s);
    EXPECT_EQ(run.status, c.status) << c.args[0] << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// `quorvel-caption --srt lecture.m4a` (a slip whisper's -osrt invites) used to caption the
// microphone and leave lecture.m4a empty; `--srt in.wav in.wav` emptied the input.
TEST(QuorvelCaption, SubtitlePathsThatWouldDestroyAFileAreRefusedAndTheFileIsKept) {
  TempDir dir;
  const std::string audio = dir.file("in.wav");
  fs::copy_file(kLibrivox + "sense_and_sensibility_01_austen_64kb-0880.wav", audio);
  const std::string lecture = dir.file("lecture.m4a");
  fs::copy_file(audio, lecture);
  std::ofstream(dir.file("notes.txt")) << "my notes\n";
  std::ofstream(dir.file("old.vtt")) << "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\n\n";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases{
      {{"--srt", lecture}, lecture},
      {{"--srt", audio, audio}, audio},
      {{"--vtt", dir.path().string() + "/./in.wav", audio}, dir.path().string() + "/./in.wav"},
      {{"--srt", dir.file("notes.txt"), audio}, dir.file("notes.txt")},
      {{"--srt", dir.file("old.vtt"), audio}, dir.file("old.vtt")},
      {{"--vtt", dir.file("new.vtt"), "--srt", lecture, audio}, lecture},
  };
  std::map<std::string, std::string> before;
  for (const std::string& name : dir.names()) before[name] = slurp(dir.file(name));
  for (const Case& c : cases) {
    ToolRun run = runTool(kTool, c.args, 60s);
    EXPECT_EQ(run.status, 2) << c.args[1] << "\n" << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Nothing was written, created or left behind.
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"in.wav", "lecture.m4a", "notes.txt", "old.vtt"}));
  for (const auto& [name, content] : before) EXPECT_EQ(slurp(dir.file(name)), content) << name;
}

// Without a sound server there is nothing to list or hear, and our tools say so in Linux terms.
TEST(QuorvelCaption, WithoutASoundServerInputsAndLiveRunsSaySo) {
  TempDir runtime;
  ToolProcess::Options noServer;
  noServer.env = {"PULSE_SERVER=unix:" + runtime.file("no-such-socket"),
                  "XDG_RUNTIME_DIR=" + runtime.path().string()};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list-inputs"}, std::vector<std::string>{},
        std::vector<std::string>{"--input", "ci_mic"}}) {
    ToolRun run = runTool(kTool, args, 60s, noServer);
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_NE(run.err.find("no sound server running (PulseAudio or PipeWire)"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(QuorvelCaption, ListsInputs) {
  ToolRun run = runTool(kTool, {"--list-inputs"}, 60s);
  EXPECT_EQ(run.status, 0) << run.err;
  // One input per line, the default marked.
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_TRUE(line.rfind("* ", 0) == 0 || line.rfind("  ", 0) == 0);
}

TEST(QuorvelCaption, WithoutARecognizerAFileIsRefusedAsUnsupported) {
  if (hasRecognizer()) GTEST_SKIP() << "this build has a recognizer";
  const std::string recording = kLibrivox + "sense_and_sensibility_01_austen_64kb-0870.wav";
  ToolRun run = runTool(kTool, {"--unpaced", recording}, 60s);
  EXPECT_EQ(run.status, 6);
  // Said in our words, not in the engine's (which speak of another platform's version)...
  EXPECT_NE(run.err.find("captions are not available: this build of the engine has no speech "
                         "recognizer"),
            std::string::npos)
      << run.err;
  expectOurOwnWords(run.err);
  // ...which --verbose shows as well.
  ToolRun verbose = runTool(kTool, {"--verbose", "--unpaced", recording}, 60s);
  EXPECT_EQ(verbose.status, 6);
  EXPECT_NE(verbose.err.find("engine: CAPTIONS_UNSUPPORTED: "), std::string::npos) << verbose.err;
}

class QuorvelCaptionRecognizer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hasRecognizer()) GTEST_SKIP() << "built without a recognizer";
    if (!fs::exists(recording)) GTEST_SKIP() << "no test recording at " << recording;
  }
  const std::string recording = kLibrivox + "sense_and_sensibility_01_austen_64kb-0870.wav";
};

TEST_F(QuorvelCaptionRecognizer, UnpacedFileToSrtAndVttInOrderWithTheirTimes) {
  TempDir dir;
  ASSERT_TRUE(joinRecordings(librivoxParts(), dir.file("joined.wav")));
  ToolRun run = runTool(kTool,
                        {"--unpaced", "--srt", dir.file("out.srt"), "--vtt", dir.file("out.vtt"),
                         dir.file("joined.wav")},
                        240s);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string srt = slurp(dir.file("out.srt"));
  const std::string vtt = slurp(dir.file("out.vtt"));
  const auto srtCues = parseCues(srt, ',', true);
  ASSERT_EQ(vtt.rfind("WEBVTT\n\n", 0), 0u) << vtt;
  const auto vttCues = parseCues(vtt.substr(8), '.', false);
  ASSERT_GE(srtCues.size(), 3u) << srt;
  ASSERT_EQ(vttCues.size(), srtCues.size());

  // The joined recording lasts 29.7 seconds; unpaced it is captioned in far less time, so late
  // cue times show that the times are those of the audio, not of the clock.
  expectConventionalCues(srtCues, 42, 7000, 29'800);
  std::string cueText;
  for (size_t i = 0; i < srtCues.size(); ++i) {
    SCOPED_TRACE("cue " + std::to_string(i + 1));
    EXPECT_EQ(srtCues[i].number, static_cast<int>(i + 1));
    cueText += " " + srtCues[i].text();
    EXPECT_EQ(vttCues[i].startMs, srtCues[i].startMs);
    EXPECT_EQ(vttCues[i].endMs, srtCues[i].endMs);
    EXPECT_EQ(vttCues[i].lines, srtCues[i].lines);
  }
  EXPECT_GE(srtCues.back().startMs, 20'000);
  // The cues hold the finals the terminal printed, word for word, one final a line.
  const std::vector<std::string> finals = lines(run.out);
  EXPECT_GE(finals.size(), 3u);
  EXPECT_LE(finals.size(), srtCues.size());
  EXPECT_EQ(wordsOf(cueText), wordsOf(run.out));
  EXPECT_NE(run.err.find("stopped: " + std::to_string(finals.size()) + " finals, "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"joined.wav", "out.srt", "out.vtt"}))
      << "no temporary file is left beside the subtitles";
}

// Speech that runs on without pauses makes long finals (441 characters in one line and cues of
// 29-36 s, they used to be); the cues still follow the conventions, also with limits of one's own.
TEST_F(QuorvelCaptionRecognizer, ContinuousSpeechBecomesConventionalCues) {
  TempDir dir;
  ASSERT_TRUE(joinRecordings(librivoxParts(), dir.file("talk.wav"), 0, 2));
  ToolRun run =
      runTool(kTool, {"--unpaced", "--srt", dir.file("talk.srt"), dir.file("talk.wav")}, 300s);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto cues = parseCues(slurp(dir.file("talk.srt")), ',', true);
  ASSERT_GE(cues.size(), 8u);
  expectConventionalCues(cues, 42, 7000, 49'500);
  std::string all;
  for (const Cue& c : cues) all += " " + c.text();
  EXPECT_EQ(wordsOf(all), wordsOf(run.out));

  ToolRun narrow = runTool(kTool,
                           {"--unpaced", "--max-line-length", "24", "--max-cue-seconds", "2.5",
                            "--vtt", dir.file("narrow.vtt"), recording},
                           120s);
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  const auto narrowCues = parseCues(slurp(dir.file("narrow.vtt")).substr(8), '.', false);
  ASSERT_GE(narrowCues.size(), 3u);
  expectConventionalCues(narrowCues, 24, 2500, 7200);
}

TEST_F(QuorvelCaptionRecognizer, JsonLinesCarryEachFinalWithItsTimedWords) {
  ToolRun run = runTool(kTool, {"--unpaced", "--json", recording}, 120s);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_GE(out.size(), 1u);
  int64_t previousEnd = 0;
  for (const std::string& line : out) {
    SCOPED_TRACE(line);
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object());
    const std::string text = j["text"].get<std::string>();
    const int64_t start = j["startMs"].get<int64_t>();
    const int64_t end = j["endMs"].get<int64_t>();
    EXPECT_GE(start, previousEnd);
    EXPECT_LE(start, end);
    EXPECT_LE(end, 7200);
    previousEnd = end;
    ASSERT_TRUE(j.contains("words")) << "the recognizer times its words";
    std::string spelled;
    int64_t wordEnd = start;
    for (const auto& w : j["words"]) {
      spelled += (spelled.empty() ? "" : " ") + w["text"].get<std::string>();
      EXPECT_GE(w["startMs"].get<int64_t>(), wordEnd - 1);
      EXPECT_LE(w["startMs"].get<int64_t>(), w["endMs"].get<int64_t>());
      wordEnd = w["endMs"].get<int64_t>();
    }
    EXPECT_EQ(spelled, text);
    EXPECT_LE(wordEnd, end);
  }
}

// `-` reads the audio from standard input: the same words as from the file, and nothing kept.
TEST_F(QuorvelCaptionRecognizer, StandardInputIsCaptionedLikeTheFile) {
  TempDir tmp;
  ToolProcess::Options piped;
  piped.stdinPath = recording;
  piped.env = {"TMPDIR=" + tmp.path().string()};
  ToolRun fromStdin = runTool(kTool, {"--unpaced", "--json", "-"}, 120s, piped);
  ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
  ToolRun fromFile = runTool(kTool, {"--unpaced", "--json", recording}, 120s);
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_FALSE(fromStdin.out.empty());
  EXPECT_EQ(fromStdin.out, fromFile.out);
  EXPECT_TRUE(tmp.names().empty()) << "the copy of standard input is removed";

  // Standard input that is not audio is said to be so.
  piped.stdinPath = "/dev/null";
  ToolRun empty = runTool(kTool, {"--unpaced", "-"}, 60s, piped);
  EXPECT_EQ(empty.status, 7) << empty.err;
  EXPECT_NE(empty.err.find("cannot caption standard input"), std::string::npos) << empty.err;
  EXPECT_TRUE(tmp.names().empty());
}

// An unpaced run on a terminal shows how far it is (it used to show nothing for most of a long
// file) and prints finals as they come; Ctrl-C stops it promptly (it used to be ignored) with
// the subtitles so far written.
TEST_F(QuorvelCaptionRecognizer, ATerminalShowsProgressAndCtrlCStopsPromptly) {
  TempDir dir;
  ASSERT_TRUE(joinRecordings(librivoxParts(), dir.file("long.wav"), 1, 2));  // 59.4 s
  ToolProcess::Options terminal;
  terminal.terminal = true;
  ToolProcess tool(kTool, {"--unpaced", "--srt", dir.file("long.srt"), dir.file("long.wav")},
                   terminal);
  ASSERT_TRUE(tool.waitForOutput(" / 0:59", 60s)) << tool.out() << tool.err();
  ASSERT_TRUE(tool.waitForOutput("real time]", 60s)) << tool.out();
  // A final is a line of its own; the status line is only ever redrawn in place.
  ASSERT_TRUE(tool.waitForOutput("\n", 120s)) << tool.out();
  const auto interruptedAt = std::chrono::steady_clock::now();
  tool.signal(SIGINT);
  const auto status = tool.waitForExit(60s);
  const auto took = std::chrono::steady_clock::now() - interruptedAt;
  ASSERT_TRUE(status.has_value()) << "did not stop after Ctrl-C";
  EXPECT_EQ(*status, 0) << tool.err();
  EXPECT_LT(took, 15s) << "Ctrl-C must stop the run promptly";
  EXPECT_NE(tool.err().find("stopped: "), std::string::npos) << tool.err();
  const auto cues = parseCues(slurp(dir.file("long.srt")), ',', true);
  ASSERT_GE(cues.size(), 1u);
  expectConventionalCues(cues, 42, 7000, 59'500);
  EXPECT_LT(cues.back().endMs, 55'000) << "stopped before the end";
  // Every cue's words were on the terminal.
  const std::string shown = std::regex_replace(tool.out(), std::regex("\\r\\n"), " ");
  for (const Cue& c : cues) {
    for (const std::string& w : wordsOf(c.text())) EXPECT_NE(shown.find(w), std::string::npos) << w;
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"long.srt", "long.wav"}));
}

// A second Ctrl-C used to leave a 0-byte subtitle file: now the file holds every cue up to the
// last final, complete, and nothing else is left behind.
TEST_F(QuorvelCaptionRecognizer, ASecondCtrlCEndsAtOnceAndLeavesCompleteSubtitles) {
  TempDir dir;
  ASSERT_TRUE(joinRecordings(librivoxParts(), dir.file("long.wav"), 1, 2));
  // The second Ctrl-C ends the tool at once (_exit) while its stop is under way, by design; a
  // thread-sanitizer build would count the stop's thread, finished but not yet joined, as leaked
  // and change the exit status.
  ToolProcess::Options exitAtOnce;
  const char* sanitizer = std::getenv("TSAN_OPTIONS");
  exitAtOnce.env = {"TSAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                    ":report_thread_leaks=0"};
  ToolProcess tool(kTool, {"--unpaced", "--vtt", dir.file("long.vtt"), dir.file("long.wav")},
                   exitAtOnce);
  ASSERT_TRUE(tool.waitForOutput("\n", 120s)) << tool.err();
  tool.signal(SIGINT);
  tool.signal(SIGINT);
  const auto status = tool.waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(*status == 130 || *status == 0) << *status;
  const std::string vtt = slurp(dir.file("long.vtt"));
  ASSERT_EQ(vtt.rfind("WEBVTT\n\n", 0), 0u) << vtt;
  EXPECT_EQ(vtt.substr(vtt.size() - 2), "\n\n") << "a whole file, not a cut one";
  const auto cues = parseCues(vtt.substr(8), '.', false);
  EXPECT_GE(cues.size(), 1u) << vtt;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"long.vtt", "long.wav"}));
}

// Messages of our own, from the error's code and what was asked: nothing of another platform.
TEST_F(QuorvelCaptionRecognizer, FailuresAreWordedForThisMachine) {
  TempDir dir;
  std::ofstream(dir.file("notes.txt")) << "not audio at all\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases{
      {{"--unpaced", "--locale", "de-DE", recording}, 5, "no speech model for de-DE"},
      {{"--install-locale", "de-DE"}, 5, "no speech model for de-DE"},
      {{"--unpaced", dir.file("notes.txt")}, 7, "cannot caption " + dir.file("notes.txt")},
  };
  for (const Case& c : cases) {
    ToolRun run = runTool(kTool, c.args, 60s);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    expectOurOwnWords(run.err);
  }
}

// A live run says what it listens to, on the private test server's virtual microphone and on a
// monitor input (what the machine plays).
TEST_F(QuorvelCaptionRecognizer, ALiveRunSaysWhatItListensTo) {
  const char* audio = std::getenv("QUORVEL_TEST_AUDIO");
  if (!audio || std::string(audio) != "1") GTEST_SKIP() << "no test sound server";
  for (const auto& [args, label] :
       {std::pair{std::vector<std::string>{}, std::string("CI-Mic")},
        std::pair{std::vector<std::string>{"--input", "ci_sink.monitor"},
                  std::string("Monitor of CI-Sink")}}) {
    ToolProcess tool(kTool, args);
    ASSERT_TRUE(tool.waitForError("listening on " + label + " \u2014 Ctrl-C to stop", 60s))
        << tool.err();
    tool.signal(SIGINT);
    const auto status = tool.waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << tool.err();
    expectOurOwnWords(tool.err());
  }
}

TEST_F(QuorvelCaptionRecognizer, CtrlCStopsAPacedSessionCleanly) {
  ToolProcess tool(kTool, {recording});
  // Paced to real time: the first final line comes a few seconds in.
  ASSERT_TRUE(tool.waitForOutput("\n", 60s)) << tool.err();
  tool.signal(SIGINT);
  auto status = tool.waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "did not stop after SIGINT";
  EXPECT_EQ(*status, 0) << tool.err();
  std::smatch m;
  const std::string err = tool.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("stopped: (\\d+) finals, (\\d+) seconds")))
      << err;
  EXPECT_GE(std::stoi(m[1]), 1);
  // Stopped well before the recording's end.
  EXPECT_LT(std::stoi(m[2]), 24);
}


// ---------------------------------------------------------------------------------------------
// Calls: several labelled inputs at once, on inputs of the test's own on the test sound server
// (a virtual microphone for "You", the monitor of a second output for "Others"), so that nothing
// else played on the shared devices is heard.

// The words of a librivox recording, as its transcription gives them.
std::set<std::string> transcriptWords(const std::vector<std::string>& recordings) {
  std::set<std::string> words;
  std::ifstream in(kLibrivox + "transcription");
  for (std::string line; std::getline(in, line);) {
    for (const std::string& r : recordings) {
      if (line.find("(" + r + ")") == std::string::npos) continue;
      for (const std::string& w : wordsOf(line.substr(0, line.find('(')))) {
        if (w != "<s>" && w != "</s>") words.insert(w);
      }
    }
  }
  return words;
}

// The share of a text's words (lower-cased, without punctuation) that are in `words`.
double shareIn(const std::string& text, const std::set<std::string>& words) {
  size_t found = 0;
  size_t all = 0;
  for (std::string w : wordsOf(text)) {
    std::string plain;
    for (char c : w) {
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') plain += std::tolower(c);
    }
    if (plain.empty()) continue;
    ++all;
    found += words.count(plain);
  }
  return all == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(all);
}

std::string recordingPath(const std::string& name) { return kLibrivox + name + ".wav"; }

// --raw captions raw PCM on standard input live, as it arrives: the first words come as a final
// while the writer still holds the pipe open, and the run ends when the writer closes it.
TEST_F(QuorvelCaptionRecognizer, RawStandardInputIsCaptionedAsItArrives) {
  TempDir dir;
  const auto audio = support::readMonoWav(recording);
  ASSERT_TRUE(audio.has_value());
  ASSERT_EQ(audio->sampleRate, 16000);
  const std::string fifo = dir.file("pcm");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing (and reading, so that opening it does not wait) until the test closes it.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ToolProcess::Options piped;
  piped.stdinPath = fifo;
  ToolProcess tool(kTool, {"--raw", "s16le:16000:1", "--json", "-"}, piped);
  ASSERT_TRUE(tool.waitForError("listening on standard input", 60s)) << tool.err();
  // The recording and then silence, in real time, 100 ms at a time, until a final has come.
  const auto write = [&](const int16_t* samples, size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    for (size_t done = 0, total = count * sizeof(int16_t); done < total;) {
      const ssize_t n = ::write(writer, bytes + done, total - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  const std::vector<int16_t> silence(1600, 0);
  bool finalWhileOpen = false;
  for (size_t at = 0; at < audio->samples.size() + 16000 * 20; at += 1600) {
    const bool speech = at < audio->samples.size();
    const size_t n = speech ? std::min<size_t>(1600, audio->samples.size() - at) : 1600;
    ASSERT_TRUE(write(speech ? audio->samples.data() + at : silence.data(), n));
    std::this_thread::sleep_for(100ms);
    if (!speech && tool.out().find("\"text\"") != std::string::npos) {
      finalWhileOpen = true;
      break;
    }
  }
  EXPECT_TRUE(finalWhileOpen) << "no final while the pipe was open: " << tool.err();
  ::close(writer);
  const auto status = tool.waitForExit(30s);
  ASSERT_TRUE(status.has_value()) << "the end of the pipe did not end the run";
  EXPECT_EQ(*status, 0) << tool.err();
  std::string said;
  for (const std::string& line : lines(tool.out())) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    said += " " + j["text"].get<std::string>();
  }
  EXPECT_GE(shareIn(said, transcriptWords({"sense_and_sensibility_01_austen_64kb-0870"})), 0.6)
      << said;
}

class QuorvelCaptionCall : public QuorvelCaptionRecognizer {
 protected:
  void SetUp() override {
    QuorvelCaptionRecognizer::SetUp();
    if (IsSkipped()) return;
    const char* audio = std::getenv("QUORVEL_TEST_AUDIO");
    if (!audio || std::string(audio) != "1") GTEST_SKIP() << "no test sound server";
    ASSERT_TRUE(nearSink.loaded() && nearMic.loaded() && farSink.loaded())
        << "cannot load the call's devices";
  }

  // Plays a recording into a sink of the call after `delay`, in a process of its own.
  std::unique_ptr<support::ChildProcess> play(const std::string& sink, const std::string& name,
                                              double delaySeconds) {
    support::ChildProcess::Options o;
    o.argv = {"sh", "-c", "sleep " + std::to_string(delaySeconds) + " && exec paplay -d " + sink +
                              " '" + recordingPath(name) + "'"};
    o.in = o.out = o.err = support::ChildProcess::Stream::devNull;
    return std::make_unique<support::ChildProcess>(o);
  }
  static void waitFor(std::vector<std::unique_ptr<support::ChildProcess>>& players) {
    for (auto& p : players) EXPECT_TRUE(p->waitForExit(60s)) << "a recording did not play";
  }
  // Stops the captioner with Ctrl-C once it is done; its exit status.
  static std::optional<int> stop(ToolProcess& tool) {
    tool.signal(SIGINT);
    return tool.waitForExit(60s);
  }

  const std::string tag = std::to_string(getpid());
  const std::string near = "quorvel_call_near_" + tag;
  const std::string far = "quorvel_call_far_" + tag;
  const std::string nearMicName = "quorvel_call_mic_" + tag;
  const std::vector<std::string> callInputs{"--input", nearMicName + "=You", "--input",
                                            far + ".monitor=Others"};
  support::ServerModule nearSink{"module-null-sink sink_name=" + near +
                                 " rate=48000 sink_properties=device.description=Near-" + tag};
  support::ServerModule nearMic{"module-remap-source source_name=" + nearMicName + " master=" +
                                near + ".monitor source_properties=device.description=Mic-" + tag};
  support::ServerModule farSink{"module-null-sink sink_name=" + far +
                                " rate=48000 sink_properties=device.description=Far-" + tag};
  // An idle null sink stalls the first capture: silence plays into both.
  support::ChildProcess nearSilence{silence(near)};
  support::ChildProcess farSilence{silence(far)};

 private:
  static support::ChildProcess::Options silence(const std::string& sink) {
    support::ChildProcess::Options o;
    o.argv = {"pacat", "--playback", "-d", sink, "--raw", "--format=s16le", "--rate=48000",
              "--channels=2", "/dev/zero"};
    o.in = o.out = o.err = support::ChildProcess::Stream::devNull;
    return o;
  }
};

// "You" speaks a long sentence; "Others" says a short one in the middle of it, which its
// recognizer settles first. Every output has both labels and the order in which they spoke.
TEST_F(QuorvelCaptionCall, BothSidesAreLabelledInTimeOrderInEveryOutput) {
  TempDir dir;
  std::vector<std::string> args = callInputs;
  for (const char* a : {"--json", "--srt"}) args.push_back(a);
  args.push_back(dir.file("call.srt"));
  args.push_back("--vtt");
  args.push_back(dir.file("call.vtt"));
  ToolProcess tool(kTool, args);
  ASSERT_TRUE(tool.waitForError("listening on Mic-" + tag + " as You and Monitor of Far-" + tag +
                                    " as Others",
                                60s))
      << tool.err();
  std::vector<std::unique_ptr<support::ChildProcess>> players;
  players.push_back(play(near, "sense_and_sensibility_01_austen_64kb-0870", 0.5));  // 7.1 s
  players.push_back(play(far, "sense_and_sensibility_01_austen_64kb-0880", 3.0));   // 3.0 s
  players.push_back(play(far, "sense_and_sensibility_01_austen_64kb-0930", 9.0));   // 3.3 s
  waitFor(players);
  // The last final comes about half a second after the speech, and may be held a little longer
  // for its order.
  std::this_thread::sleep_for(3s);
  const auto status = stop(tool);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << tool.err();

  const auto youWords = transcriptWords({"sense_and_sensibility_01_austen_64kb-0870"});
  const auto otherWords = transcriptWords(
      {"sense_and_sensibility_01_austen_64kb-0880", "sense_and_sensibility_01_austen_64kb-0930"});
  std::map<std::string, std::string> said;
  int64_t previousStart = 0;
  for (const std::string& line : lines(tool.out())) {
    SCOPED_TRACE(line);
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object());
    const std::string speaker = j.value("speaker", "");
    ASSERT_TRUE(speaker == "You" || speaker == "Others");
    EXPECT_GE(j["startMs"].get<int64_t>(), previousStart) << "in the order they were spoken";
    previousStart = j["startMs"].get<int64_t>();
    said[speaker] += " " + j["text"].get<std::string>();
  }
  ASSERT_EQ(said.size(), 2u) << tool.out();
  // Each side's words are those of its own recording: more of them are its own recording's than
  // the other side's, and they are speech (pocketsphinx through the capture path gets about 13 of
  // 23 right on You's sentence, 0.57 on PipeWire where the sound server resamples; misheard words
  // are rarely the other recording's).
  EXPECT_GE(shareIn(said["You"], youWords), 0.4) << said["You"];
  EXPECT_GE(shareIn(said["Others"], otherWords), 0.4) << said["Others"];
  EXPECT_GT(shareIn(said["You"], youWords), shareIn(said["You"], otherWords)) << said["You"];
  EXPECT_GT(shareIn(said["Others"], otherWords), shareIn(said["Others"], youWords))
      << said["Others"];
  // The first thing Others said came while You was still speaking, so it comes after You's first
  // words although its recognizer settled it first.
  EXPECT_EQ(nlohmann::json::parse(lines(tool.out()).front())["speaker"], "You") << tool.out();

  const auto srtCues = parseCues(slurp(dir.file("call.srt")), ',', true);
  const std::string vtt = slurp(dir.file("call.vtt"));
  ASSERT_EQ(vtt.rfind("WEBVTT\n\n", 0), 0u);
  const auto vttCues = parseCues(vtt.substr(8), '.', false);
  ASSERT_GE(srtCues.size(), 2u);
  ASSERT_EQ(vttCues.size(), srtCues.size());
  std::string srtText;
  for (size_t i = 0; i < srtCues.size(); ++i) {
    SCOPED_TRACE(srtCues[i].text());
    const std::string& first = srtCues[i].lines.front();
    const bool you = first.rfind("You: ", 0) == 0;
    EXPECT_TRUE(you || first.rfind("Others: ", 0) == 0);
    EXPECT_EQ(vttCues[i].lines.front().rfind(you ? "<v You>" : "<v Others>", 0), 0u)
        << vttCues[i].lines.front();
    if (i > 0) {
      EXPECT_GE(srtCues[i].startMs, srtCues[i - 1].startMs);
    }
    EXPECT_EQ(vttCues[i].startMs, srtCues[i].startMs);
    srtText += " " + srtCues[i].text();
  }
  // Every word of the finals is in the cues, and only the labels besides.
  std::string finals;
  for (const auto& [speaker, text] : said) finals += text;
  std::vector<std::string> cueWords;
  for (const std::string& w : wordsOf(srtText)) {
    if (w != "You:" && w != "Others:") cueWords.push_back(w);
  }
  EXPECT_EQ(cueWords.size(), wordsOf(finals).size());
  EXPECT_NE(tool.err().find("stopped: "), std::string::npos);
  EXPECT_NE(tool.err().find(" (You "), std::string::npos) << tool.err();
}

// The machine's speakers play the others into the microphone: the same recording reaches both
// inputs, and only Others shows it.
TEST_F(QuorvelCaptionCall, WhatTheMicrophoneHearsFromTheSpeakersIsShownOnlyAsOthers) {
  ToolProcess tool(kTool, callInputs);
  ASSERT_TRUE(tool.waitForError("\u2014 Ctrl-C to stop", 60s)) << tool.err();
  std::vector<std::unique_ptr<support::ChildProcess>> players;
  players.push_back(play(far, "sense_and_sensibility_01_austen_64kb-0890", 0.5));
  players.push_back(play(near, "sense_and_sensibility_01_austen_64kb-0890", 0.6));
  waitFor(players);
  std::this_thread::sleep_for(3s);
  const auto status = stop(tool);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << tool.err();
  const std::vector<std::string> out = lines(tool.out());
  ASSERT_GE(out.size(), 1u) << tool.err();
  for (const std::string& line : out) EXPECT_EQ(line.rfind("Others: ", 0), 0u) << line << "\n" << tool.err();
  EXPECT_NE(tool.err().find("left out as echo"), std::string::npos) << tool.err();
}

// Others' output goes away mid-call: said by its label, and You goes on being captioned.
TEST_F(QuorvelCaptionCall, ALostInputIsToldByItsLabelAndTheOtherGoesOn) {
  ToolProcess tool(kTool, callInputs);
  ASSERT_TRUE(tool.waitForError("\u2014 Ctrl-C to stop", 60s)) << tool.err();
  farSink.unload();
  ASSERT_TRUE(tool.waitForError("Others: input lost: Monitor of Far-" + tag + " is gone", 30s))
      << tool.err();
  std::vector<std::unique_ptr<support::ChildProcess>> players;
  players.push_back(play(near, "sense_and_sensibility_01_austen_64kb-0890", 0.2));
  waitFor(players);
  EXPECT_TRUE(tool.waitForOutput("You: ", 30s)) << tool.out() << tool.err();
  const auto status = stop(tool);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << tool.err();
  for (const std::string& line : lines(tool.out())) EXPECT_EQ(line.rfind("You: ", 0), 0u) << line;
  EXPECT_EQ(tool.err().find("no speech heard"), std::string::npos)
      << "a lost input is not silence: " << tool.err();
}


// --call on a server of the test's own, whose default output is not the one the microphone hears:
// "You" is the default input, "Others" what the default output plays. On a terminal each
// speaker's lines are led by the label in a colour of its own.
TEST_F(QuorvelCaptionRecognizer, CallCaptionsTheDefaultInputAndTheDefaultOutputOnATerminal) {
  const char* audio = std::getenv("QUORVEL_TEST_AUDIO");
  if (!audio || std::string(audio) != "1") GTEST_SKIP() << "no test sound server";
  const char* kind = std::getenv("QUORVEL_TEST_SERVER");
  const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/scripts/" +
                             (kind && std::string(kind) == "pipewire" ? "test-pipewire-server.sh"
                                                                      : "test-audio-server.sh");
  // "export XDG_RUNTIME_DIR=… PULSE_SERVER=… QUORVEL_PA_DIR=…"
  const std::string exports = support::shellOutput("bash " + script + " start 2>/dev/null");
  std::map<std::string, std::string> env;
  for (const std::string& word : wordsOf(exports)) {
    if (const size_t eq = word.find('='); eq != std::string::npos)
      env[word.substr(0, eq)] = word.substr(eq + 1);
  }
  ASSERT_TRUE(env.count("PULSE_SERVER") && env.count("QUORVEL_PA_DIR")) << exports;
  struct StopServer {
    std::string command;
    ~StopServer() { std::system(command.c_str()); }
  } stopServer{"bash " + script + " stop " + env["QUORVEL_PA_DIR"] + " >/dev/null 2>&1"};
  const std::string on = "PULSE_SERVER=" + env["PULSE_SERVER"] + " ";
  const auto pactl = [&](const std::string& args) {
    return support::shellOutput(on + "pactl " + args + " 2>/dev/null");
  };
  ASSERT_FALSE(pactl("load-module module-null-sink sink_name=call_out rate=48000 "
                     "sink_properties=device.description=Call-Out")
                   .empty());
  pactl("set-default-sink call_out");
  const auto onServer = [&](std::vector<std::string> argv) {
    support::ChildProcess::Options o;
    o.argv = std::move(argv);
    o.extraEnv = {"PULSE_SERVER=" + env["PULSE_SERVER"]};
    o.in = o.out = o.err = support::ChildProcess::Stream::devNull;
    return o;
  };
  support::ChildProcess silence(onServer({"pacat", "--playback", "-d", "call_out", "--raw",
                                          "--format=s16le", "--rate=48000", "--channels=2",
                                          "/dev/zero"}));

  ToolProcess::Options terminal;
  terminal.terminal = true;
  terminal.env = {"PULSE_SERVER=" + env["PULSE_SERVER"],
                  "XDG_RUNTIME_DIR=" + env["XDG_RUNTIME_DIR"]};
  ToolProcess tool(kTool, {"--call"}, terminal);
  ASSERT_TRUE(tool.waitForError(
      "listening on CI-Mic as You and Monitor of Call-Out as Others \u2014 Ctrl-C to stop", 60s))
      << tool.err();
  support::ChildProcess near(onServer(
      {"paplay", "-d", "ci_sink", recordingPath("sense_and_sensibility_01_austen_64kb-0880")}));
  support::ChildProcess far(onServer(
      {"paplay", "-d", "call_out", recordingPath("sense_and_sensibility_01_austen_64kb-0930")}));
  EXPECT_TRUE(near.waitForExit(60s) && far.waitForExit(60s)) << "the recordings did not play";
  const bool both = tool.waitForOutput("\033[1;36mYou: \033[0m", 30s) &&
                    tool.waitForOutput("\033[1;33mOthers: \033[0m", 30s);
  tool.signal(SIGINT);
  const auto status = tool.waitForExit(60s);
  silence.terminate();
  EXPECT_TRUE(both) << tool.out();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << tool.err();
}

}  // namespace
}  // namespace quorvel::testing
