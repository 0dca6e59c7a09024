/*
 * Turns the command-line arguments into a CaptionCliOptions or an Error carrying the message to
 * show. Each argument is read once, left to right: a flag sets a field, an option with a value
 * takes it from after '=' or from the next argument, and anything not starting with '-' (or a lone
 * "-") is the audio file. Once every argument is read, options that exclude one another are
 * checked; help and version skip those checks. The raw PCM format has its own parser, and the help
 * text holds the option list and exit codes that the tests depend on.
 */
#include "caption_cli_options.h"

#include <regex>
#include <sstream>

namespace quorvel::tools {

namespace {

// getline on ',' keeps empty and space-padded terms as given: "a,,b" gives "a", "", "b". A
// trailing comma adds nothing ("a,b," gives two terms), and an empty list gives no terms.
std::vector<std::string> splitTerms(const std::string& list) {
  std::vector<std::string> terms;
  std::string current;
  std::istringstream in(list);
  while (std::getline(in, current, ',')) terms.push_back(current);
  return terms;
}

// An empty string counts as blank too, since it has no character outside the set.
bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// A whole number from `min` to `max`, nothing else.
std::optional<long long> wholeNumber(const std::string& s, long long min, long long max) {
  // Only bare digits are accepted, so a sign, spaces or a fraction are refused. At most nine
  // digits keeps stoll far inside long long, so it cannot throw here.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) {
    return std::nullopt;
  }
  const long long v = std::stoll(s);
  if (v < min || v > max) return std::nullopt;
  return v;
}

// A number of seconds greater than 0 and at most `max`, written as digits with an optional
// fraction ("7", "2.5").
std::optional<double> positiveSeconds(const std::string& s, double max) {
  // Up to six digits before and after the point: "7", "2.5" and ".5" match, while "5.", "1e3" and
  // "-1" do not. "0" and "0.0" match but fail the check below.
  static const std::regex number("[0-9]{1,6}(\\.[0-9]{1,6})?|\\.[0-9]{1,6}");
  if (!std::regex_match(s, number)) return std::nullopt;
  const double v = std::stod(s);
  if (!(v > 0.0) || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::variant<CaptionCliOptions, CaptionCliOptions::Error> CaptionCliOptions::parse(
    const std::vector<std::string>& args) {
  CaptionCliOptions o;
  // The returned Error converts into the variant's error side, so `return fail(...)` ends the
  // parse.
  auto fail = [](std::string message) { return Error{std::move(message)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options with a value take it from the next argument or after '='.
    std::string name = a;
    std::optional<std::string> inlineValue;
    // Only arguments starting with "--" are split at '=', so "-h=x" stays whole and reaches the
    // unknown-option branch.
    if (a.rfind("--", 0) == 0) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        inlineValue = a.substr(eq + 1);
      }
    }
    // Taking the next argument advances i, so the loop does not read that argument again. A
    // following option is taken as the value: "--srt --json" writes subtitles to a file named
    // "--json".
    auto value = [&](std::string& out) -> bool {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    // A flag given with '=' (for example "--json=1") fails this test and falls through to the
    // unknown-option error.
    auto takesNoValue = [&] { return !inlineValue.has_value(); };

    // Help is the one flag that accepts an inline value: "--help=x" still sets it.
    if (name == "-h" || name == "--help") {
      o.help = true;
    } else if (name == "--version" && takesNoValue()) {
      o.version = true;
    } else if (name == "--json" && takesNoValue()) {
      o.json = true;
    } else if (name == "--max-line-length" || name == "--max-cue-seconds") {
      std::string v;
      if (!value(v)) return fail(name + " needs a value");
      if (name == "--max-line-length") {
        auto n = wholeNumber(v, 1, 1000);
        if (!n) return fail("--max-line-length needs a whole number of characters from 1 to 1000");
        o.maxLineLength = static_cast<size_t>(*n);
      } else {
        auto seconds = positiveSeconds(v, 3600.0);
        if (!seconds)
          return fail("--max-cue-seconds needs a number of seconds above 0, at most 3600");
        o.maxCueSeconds = *seconds;
      }
    } else if (name == "--list-inputs" && takesNoValue()) {
      o.listInputs = true;
    } else if (name == "--list-models" && takesNoValue()) {
      o.listModels = true;
    } else if (name == "--unpaced" || name == "--fast-as-decoded") {
      // The two pacing names report a value explicitly, instead of falling through to "unknown
      // option" like the other flags.
      if (!takesNoValue()) return fail(name + " takes no value");
      o.paced = false;
    } else if (name == "--profanity-filter" && takesNoValue()) {
      o.profanityFilter = true;
    } else if (name == "--install-if-missing" && takesNoValue()) {
      o.installIfMissing = true;
    } else if (name == "--meter" && takesNoValue()) {
      o.meter = true;
    } else if (name == "--call" && takesNoValue()) {
      o.call = true;
    } else if (name == "--verbose" && takesNoValue()) {
      o.verbose = true;
    } else if (name == "--locale" || name == "--input" || name == "--terms" || name == "--srt" ||
               name == "--vtt" || name == "--install-locale" || name == "--file" ||
               name == "--model" || name == "--raw" || name == "--install-model" ||
               name == "--remove-model") {
      std::string v;
      if (!value(v)) return fail(name + " needs a value");
      // Only --terms may be blank; an empty --terms gives an empty list.
      if (name != "--terms" && isBlank(v)) return fail(name + " needs a non-empty value");
      if (name == "--locale") o.locale = v;
      if (name == "--input") {
        // ID=LABEL: the label leads the input's lines; ids of the sound servers hold no '='.
        CaptionInputChoice choice{v, std::nullopt};
        // The split is at the first '=': "a=b=c" gives id "a" and label "b=c". Without '=', the
        // label stays empty and the whole value is the id.
        if (const size_t eq = v.find('='); eq != std::string::npos) {
          choice.id = v.substr(0, eq);
          choice.label = v.substr(eq + 1);
          if (isBlank(choice.id)) return fail("--input " + v + " names no input before '='");
          if (isBlank(*choice.label)) return fail("--input " + v + " has an empty label");
        }
        // Ids must differ. Labels are compared only when the new input has one, so two different
        // unlabelled inputs are accepted.
        for (const CaptionInputChoice& other : o.inputs) {
          if (other.id == choice.id) return fail("--input " + choice.id + " is given twice");
          if (choice.label && other.label == choice.label)
            return fail("two inputs are labelled " + *choice.label);
        }
        o.inputs.push_back(std::move(choice));
      }
      // A repeated --terms, --locale, --srt, --vtt, --model or --remove-model replaces the earlier
      // value; only --install-model gathers every value it is given.
      if (name == "--terms") o.terms = splitTerms(v);
      if (name == "--srt") o.srtPath = v;
      if (name == "--vtt") o.vttPath = v;
      if (name == "--install-locale") o.installLocale = v;
      if (name == "--model") o.modelDir = v;
      if (name == "--install-model") o.installModels.push_back(v);
      if (name == "--remove-model") o.removeModel = v;
      if (name == "--raw") {
        o.raw = parseRawFormat(v);
        if (!o.raw) {
          return fail("--raw " + v +
                      " is not a raw format; give SAMPLE:RATE:CHANNELS, the sample s16le, s32le "
                      "or f32le, e.g. s16le:16000:1");
        }
      }
      if (name == "--file") {
        // --file and a bare file argument share this one slot, so giving both is refused either
        // way round.
        if (o.file) return fail("only one audio file can be captioned at a time");
        o.file = v;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // Reached by single-dash options such as "-x" and by flags given a value; a lone "-" goes to
      // the file branch instead.
      return fail("unknown option " + a);
    } else {
      if (o.file) return fail("only one audio file can be captioned at a time");
      if (isBlank(a)) return fail("the audio file name is empty");
      o.file = a;
    }
  }
  // Returning here skips every combination check, so "--help --call --file x" parses successfully.
  if (o.help || o.version) return o;
  // --call counts as captioning inputs even though it adds nothing to o.inputs.
  const bool inputs = !o.inputs.empty() || o.call;
  if (o.call && !o.inputs.empty()) {
    return fail("--call chooses both inputs itself; for others, give --input ID=LABEL for each");
  }
  if (o.file && inputs) return fail("caption either a file or an input, not both");
  // Each kind of model command counts once, so several --install-model values still make one
  // command.
  const int modelCommands = int(o.listModels) + int(!o.installModels.empty()) +
                            int(o.removeModel.has_value());
  if (modelCommands > 1 ||
      (modelCommands == 1 && (o.file || inputs || o.installLocale || o.listInputs))) {
    return fail("--list-models, --install-model and --remove-model each stand alone");
  }
  if (o.listInputs && (o.file || inputs || o.installLocale)) {
    return fail("--list-inputs cannot be combined with a file, an input or --install-locale");
  }
  if (o.installLocale && (o.file || inputs)) {
    return fail("--install-locale cannot be combined with a file or an input");
  }
  // The paths are compared as written, so "a.srt" and "./a.srt" are not caught here.
  if (o.srtPath && o.vttPath && *o.srtPath == *o.vttPath) {
    return fail("--srt and --vtt must name different files");
  }
  // A raw format is accepted only together with standard input as the source, which is given as
  // "-".
  if (o.raw && !o.readsStandardInput()) {
    return fail("--raw reads standard input: give - as the file (… | quorvel-caption --raw "
                "s16le:16000:1 -)");
  }
  return o;
}

std::optional<CaptionAudioSource::StreamFormat> CaptionCliOptions::parseRawFormat(
    std::string_view text) {
  using Sample = CaptionAudioSource::StreamFormat::Sample;
  // Exactly two separators are needed: "s16le:16000" fails here. Any further ':' lands in the
  // channel part, where whole() refuses it.
  const size_t first = text.find(':');
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view sample = text.substr(0, first);
  CaptionAudioSource::StreamFormat f;
  if (sample == "s16le") {
    f.sample = Sample::int16;
  } else if (sample == "s32le") {
    f.sample = Sample::int32;
  } else if (sample == "f32le") {
    f.sample = Sample::float32;
  } else {
    return std::nullopt;
  }
  // At most six digits keeps n well inside long while it is built up digit by digit, with no
  // library parse. Example: "f32le:48000:2" gives float32, rate 48000 (within 8000 to 192000) and
  // 2 channels (within 1 to 8).
  const auto whole = [](std::string_view digits, long lo, long hi) -> std::optional<long> {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    long n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
  };
  // The rate is the text between the two colons: first + 1 up to, but not including, second.
  const auto rate = whole(text.substr(first + 1, second - first - 1), 8000, 192000);
  const auto channels = whole(text.substr(second + 1), 1, 8);
  if (!rate || !channels) return std::nullopt;
  f.sampleRate = static_cast<int>(*rate);
  f.channels = static_cast<int>(*channels);
  return f;
}

// The exit codes listed here are the statuses the tool tests expect: 1 for a refused start, 2 for
// bad arguments, 5 for a missing model, 6 when captions are not built in.
std::string CaptionCliOptions::usage() {
  return R"(Usage: quorvel-caption [OPTIONS] [FILE]

Live captions in the terminal. Captions an audio FILE (paced to real time unless told
otherwise), standard input (FILE -), or audio inputs (the system's default input unless
--input or --call is given). On a terminal the words being heard update in place, final lines
scroll, and a file's progress is shown; when the output is not a terminal, each final line is
printed once. Ctrl-C stops cleanly, with the subtitles written so far; a file source stops by
itself at its end. The session's figures go to standard error.

A call is captioned from both sides with --call: the default input (your microphone) is
labelled "You" and what the default output plays (the others) "Others". Each labelled input
has a session of its own; finals come in time order, each led by its label (in SubRip as
"You: ...", in WebVTT as a voice, <v You>, and in --json as "speaker"). A final of "You" that
repeats what "Others" said at the same time (the speakers heard by the microphone) is left
out. An input that is lost or silent is reported by its label while the others go on.

Options:
  FILE, --file FILE        caption this audio file (wav, flac, ogg, opus, mp3, m4a, ...)
  -                        caption audio read from standard input (any format FFmpeg can
                           read from a pipe); it is read to its end first, then captioned
  --raw SAMPLE:RATE:CHANNELS
                           standard input is raw PCM (sample s16le, s32le or f32le), captioned
                           live as it arrives: arecord -f S16_LE -r 16000 -c 1 -t raw |
                           quorvel-caption --raw s16le:16000:1 -
  --unpaced, --fast-as-decoded
                           read the file as fast as it decodes instead of in real time
  --input ID[=LABEL]       caption this input (its id as --list-inputs prints it); the
                           inputs marked "System audio" capture what the machine plays.
                           Give it more than once to caption several inputs at once, each
                           with its label (the input's name when no LABEL is given)
  --call                   caption a call: the default input as "You" and the default
                           output's "System audio" as "Others" (as --input MIC=You
                           --input MONITOR=Others)
  --list-inputs            list the audio inputs (id, label, kind; the default marked *)
  --locale LOCALE          the speech locale (default en-US)
  --model DIR              caption with the streaming sherpa-onnx model in DIR, without the
                           model store (for the --locale given)
  --terms a,b,c            contextual terms the recognizer should favour
  --profanity-filter       mask profanities
  --install-if-missing     install the locale's speech model if it is missing
  --install-locale LOCALE  install the speech model of LOCALE and exit (a locale no
                           installed model serves downloads its default model)
  --list-models            list the models offered for download (name, languages, size,
                           whether installed, what for) and exit
  --install-model NAME     download and install the model NAME, with a progress bar; a
                           speech model then serves its locales (before pocketsphinx), a
                           punctuation model punctuates their finals. Give it more than
                           once to install several models
  --remove-model NAME      remove the installed model NAME
  --srt FILE               also write SubRip subtitles (replaced as the session goes; an
                           existing file that is not SubRip, or the audio file, is refused)
  --vtt FILE               also write WebVTT subtitles (likewise)
  --max-line-length N      subtitle lines of at most N characters (default 42)
  --max-cue-seconds S      subtitle cues of at most S seconds (default 7); cues have at
                           most two lines and are cut between words at the words' times
  --json                   print one JSON object per final line instead of its text:
                           {"text","startMs","endMs","words":[{"text","startMs","endMs"}]}
                           (words when the recognizer times them; "speaker" first,
                           the input's label, when inputs are labelled)
  --meter                  show a live input level bar with the band levels
  --verbose                print the engine's log lines and own texts on standard error
  --version                print the version and exit
  -h, --help               print this help and exit

Exit codes:
  0  done (the file ended, or Ctrl-C stopped the session)
  1  captioning failed (the start was refused or the session failed)
  2  bad arguments (also a subtitle path that would overwrite another kind of file)
  3  the audio file does not exist or cannot be read
  4  unknown input device
  5  the locale's speech model is missing (try --install-if-missing)
  6  captions are not available in this build
  7  the audio cannot be opened (unreadable format, no sound server)
  8  a subtitle file cannot be written
)";
}

}  // namespace quorvel::tools
