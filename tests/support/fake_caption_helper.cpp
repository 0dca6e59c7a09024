// A stand-in for quorvel-caption-helper that speaks its protocol from a script, for testing and
// measuring hosts of the helper (the caption window) without audio or a recognizer. It answers
// the six commands as the helper does, and two of its own that a test sends to steer it:
//   {"op":"fakeEmit","args":{"lines":[{...},...]}}  writes the lines (with "$SID" in a string
//                                                  replaced by the running session's id), then acks;
//                                                  "longLine":N first writes a volatile segment
//                                                  whose text is N letters
//   {"op":"fakeExit","args":{"status":N}}           exits at once with status N, answering nothing
// Options:
//   --installed L1,L2 --supported L1,L2   hello's locale lists (default en-US for both)
//   --unsupported                         captions cannot run (hello and every start say so)
//   --inputs JSON                         captionsAudioInputs' list (default a microphone and a monitor)
//   --inputs-after-start JSON             the list once a session has started
//   --start-delay-ms N                    answer a start N ms late (commands after it are answered first)
//   --start-error CODE                    refuse every start with CODE
//   --silent-op OP                        never answer OP
//   --stream N                            once a session runs, N segments a second: four volatiles
//                                         growing word by word, then their final (words of one
//                                         sentence for a device source, of another otherwise)
//   --on-start FILE                       once a session runs, the file's lines, each
//                                         {"afterMs":N,"line":{...}}, written N ms later ("$SID" as above)
//   --final-on-stop TEXT                  a stop first writes a final with this text, as the helper
//                                         does with the words it still had
//   --exit-after-ms N --exit-status S     end by itself N ms after starting
//   --log FILE                            append "start PID" when starting and every command line
//   --ignore-input                        never read standard input
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

struct Options {
  std::vector<std::string> installed = {"en-US"};
  std::vector<std::string> supported = {"en-US"};
  bool unsupported = false;
  Json inputs = Json::parse(
      R"([{"id":"fake_mic","label":"Fake Mic","isDefault":true},{"id":"fake_out.monitor","label":"Monitor of Fake Out","isDefault":false}])");
  int64_t startDelayMs = 0;
  std::string startError;
  std::vector<std::string> silentOps;
  int stream = 0;
  std::vector<Json> onStart;
  std::optional<Json> inputsAfterStart;
  std::string finalOnStop;
  int64_t exitAfterMs = -1;
  int exitStatus = 0;
  std::string log;
  bool ignoreInput = false;
};

class FakeHelper {
 public:
  explicit FakeHelper(Options o) : o_(std::move(o)) {}

  int run() {
    note("start " + std::to_string(getpid()));
    event("hello", {{"helper", "macos"},
                    {"version", 1},
                    {"captions",
                     {{"supported", !o_.unsupported},
                      {"reason", o_.unsupported ? Json("Live captions unavailable: fake") : Json()},
                      {"installedLocales", o_.unsupported ? Json::array() : Json(o_.installed)},
                      {"supportedLocales", o_.unsupported ? Json::array() : Json(o_.supported)}}}});
    std::fprintf(stderr, "[helper.mac] quorvel caption helper ready\n");
    if (o_.exitAfterMs >= 0) at(o_.exitAfterMs, [this] { std::exit(o_.exitStatus); });
    std::string pending;
    bool inputOpen = !o_.ignoreInput;
    while (true) {
      runDue();
      int timeout = -1;
      if (!timers_.empty()) timeout = static_cast<int>(std::max<int64_t>(timers_.begin()->first - steadyMs(), 0));
      if (!inputOpen && timers_.empty()) {
        if (o_.ignoreInput) {
          pause();
          continue;
        }
        return 0;
      }
      pollfd p{0, POLLIN, 0};
      const int ready = poll(inputOpen ? &p : nullptr, inputOpen ? 1 : 0, timeout);
      if (ready <= 0 || !inputOpen) continue;
      char buffer[65536];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) {
        // End of input: stop the session and end, as the helper does.
        inputOpen = false;
        if (session_) stopSession();
        timers_.clear();
        continue;
      }
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        command(line);
      }
    }
  }

 private:
  void note(const std::string& text) {
    if (o_.log.empty()) return;
    std::ofstream(o_.log, std::ios::app) << text << "\n";
  }
  static void write(const Json& message) {
    const std::string line = message.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  static void event(const std::string& name, const Json& data) {
    write({{"t", "evt"}, {"ev", name}, {"data", data}, {"tsMs", nowMs()}});
  }
  static void ack(const std::string& id, const Json& result) {
    write({{"t", "ack"}, {"id", id}, {"result", result}});
  }
  static void err(const std::string& id, const std::string& code, const std::string& message) {
    write({{"t", "err"}, {"id", id}, {"code", code}, {"message", message}, {"retriable", false}});
  }
  void at(int64_t afterMs, std::function<void()> f) {
    timers_.emplace(steadyMs() + afterMs, std::move(f));
  }
  void runDue() {
    while (!timers_.empty() && timers_.begin()->first <= steadyMs()) {
      auto f = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      f();
    }
  }
  Json substitute(Json value) const {
    if (value.is_string()) {
      std::string s = value.get<std::string>();
      for (size_t at = s.find("$SID"); at != std::string::npos; at = s.find("$SID", at + 1))
        s.replace(at, 4, session_ ? *session_ : "");
      return s;
    }
    if (value.is_object() || value.is_array()) {
      for (auto& v : value) v = substitute(v);
    }
    return value;
  }

  void command(const std::string& line) {
    note(line);
    const Json c = Json::parse(line, nullptr, false);
    if (c.is_discarded() || !c.is_object() || !c.contains("id") || !c["id"].is_string() ||
        !c.contains("op") || !c["op"].is_string())
      return;
    const std::string id = c["id"];
    const std::string op = c["op"];
    const Json args = c.contains("args") && c["args"].is_object() ? c["args"] : Json::object();
    for (const std::string& silent : o_.silentOps) {
      if (op == silent) return;
    }
    if (op == "captionsStart") {
      start(id, args);
    } else if (op == "captionsStop") {
      ack(id, stopSession());
    } else if (op == "captionsSetContext") {
      ack(id, nullptr);
    } else if (op == "captionsStatus") {
      ack(id, {{"state", session_ ? "running" : "idle"}, {"sessionId", session_ ? Json(*session_) : Json()},
               {"locale", session_ ? Json("en-US") : Json()}, {"seconds", 0},
               {"lastSpeechAtMs", nullptr}, {"levelDb", nullptr}});
    } else if (op == "captionsAudioInputs") {
      ack(id, {{"inputs", o_.inputs}});
    } else if (op == "captionsInstallLocale") {
      const std::string locale = args.value("locale", "");
      for (double f : {0.0, 0.5, 1.0})
        event("captionAssetProgress", {{"locale", locale}, {"fraction", f}, {"done", f == 1.0}});
      o_.installed.push_back(locale);
      ack(id, {{"installed", true}});
    } else if (op == "fakeEmit") {
      if (const size_t n = args.value("longLine", size_t{0}); n > 0) {
        write({{"t", "evt"}, {"ev", "captionSegment"},
               {"data", {{"sessionId", "s"}, {"seq", 1}, {"kind", "volatile"}, {"tStartMs", 0},
                         {"tEndMs", 10}, {"text", std::string(n, 'a')}, {"locale", "en-US"}}},
               {"tsMs", nowMs()}});
      }
      for (const Json& l : args.value("lines", Json::array())) write(substitute(l));
      ack(id, nullptr);
    } else if (op == "fakeExit") {
      std::exit(args.value("status", 1));
    } else {
      err(id, "UNSUPPORTED_OP", "unknown op " + op);
    }
  }

  void start(const std::string& id, const Json& args) {
    const std::string sid = args.value("sessionId", "");
    if (o_.unsupported) {
      event("captionState", {{"sessionId", sid}, {"state", "unsupported"}, {"reason", "Live captions unavailable: fake"}});
      return err(id, "CAPTIONS_UNSUPPORTED", "Live captions unavailable: fake");
    }
    if (session_) {
      return err(id, "CAPTIONS_START_FAILED", "a caption session is already running (" + *session_ + ") \u2014 stop it first");
    }
    event("captionState", {{"sessionId", sid}, {"state", "starting"}});
    if (!o_.startError.empty()) {
      event("captionState", {{"sessionId", sid}, {"state", "error"}, {"reason", "fake refusal"}});
      return err(id, o_.startError, "fake refusal");
    }
    session_ = sid;
    // A device (in a call, what the machine plays) says other words than the default input, so
    // that the two sides of a call are not each other's echo.
    const Json source = args.value("source", Json::object());
    otherWords_ = source.is_object() && source.value("kind", "") == "device";
    const auto run = [this, id, sid] {
      if (session_ != sid) return;
      startedAtMs_ = nowMs();
      if (o_.inputsAfterStart) o_.inputs = *o_.inputsAfterStart;
      ack(id, {{"state", "running"}, {"locale", "en-US"}, {"startedAtMs", startedAtMs_}});
      event("captionState", {{"sessionId", sid}, {"state", "running"}});
      if (o_.stream > 0) streamNext(sid);
      for (const Json& entry : o_.onStart) {
        const Json line = substitute(entry.value("line", Json::object()));
        at(entry.value("afterMs", int64_t{0}), [this, sid, line] {
          if (session_ == sid) write(line);
        });
      }
    };
    if (o_.startDelayMs > 0) at(o_.startDelayMs, run);
    else run();
  }

  void streamNext(const std::string& sid) {
    if (session_ != sid) return;
    static const std::vector<std::string> inputWords = {
        "the", "family", "of", "dashwood", "had", "long", "been", "settled", "in", "sussex",
        "their", "estate", "was", "large", "and", "their", "residence", "was", "at", "norland"};
    static const std::vector<std::string> deviceWords = {
        "park", "in", "the", "centre", "of", "their", "property", "where", "for", "many",
        "generations", "they", "had", "lived", "in", "so", "respectable", "a", "manner", "then"};
    const std::vector<std::string>& words = otherWords_ ? deviceWords : inputWords;
    const int64_t audioMs = nowMs() - startedAtMs_;
    const int inUtterance = static_cast<int>(seq_ % 5);  // 0-3 volatiles, 4 the final
    std::string text;
    for (int w = 0; w <= std::min(inUtterance, 3); ++w) {
      text += (text.empty() ? "" : " ") + words[(utterance_ * 4 + static_cast<size_t>(w)) % words.size()];
    }
    ++seq_;
    if (inUtterance == 0) utteranceStartMs_ = audioMs;
    if (inUtterance == 4) {
      text[0] = static_cast<char>(std::toupper(text[0]));
      ++finals_;
      ++utterance_;
    }
    event("captionSegment", {{"sessionId", sid}, {"seq", seq_}, {"kind", inUtterance == 4 ? "final" : "volatile"},
                             {"tStartMs", utteranceStartMs_}, {"tEndMs", std::max(audioMs, utteranceStartMs_)},
                             {"text", text}, {"locale", "en-US"}});
    at(1000 / o_.stream, [this, sid] { streamNext(sid); });
  }

  Json stopSession() {
    if (!session_) return {{"finals", 0}, {"seconds", 0}};
    if (!o_.finalOnStop.empty()) {
      ++finals_;
      event("captionSegment", {{"sessionId", *session_}, {"seq", ++seq_}, {"kind", "final"},
                               {"tStartMs", 0}, {"tEndMs", 500}, {"text", o_.finalOnStop},
                               {"locale", "en-US"}});
    }
    event("captionState", {{"sessionId", *session_}, {"state", "stopped"}});
    const Json result = {{"finals", finals_}, {"seconds", std::max<int64_t>(nowMs() - startedAtMs_, 0) / 1000}};
    session_.reset();
    seq_ = 0;
    finals_ = 0;
    return result;
  }

  Options o_;
  std::multimap<int64_t, std::function<void()>> timers_;
  std::optional<std::string> session_;
  int64_t startedAtMs_ = 0;
  int64_t seq_ = 0;
  int64_t finals_ = 0;
  size_t utterance_ = 0;
  bool otherWords_ = false;  // the session's source is a device
  int64_t utteranceStartMs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--installed") {
      o.installed = split(value());
    } else if (a == "--supported") {
      o.supported = split(value());
    } else if (a == "--unsupported") {
      o.unsupported = true;
    } else if (a == "--inputs") {
      o.inputs = Json::parse(value());
    } else if (a == "--inputs-after-start") {
      o.inputsAfterStart = Json::parse(value());
    } else if (a == "--start-delay-ms") {
      o.startDelayMs = std::stoll(value());
    } else if (a == "--start-error") {
      o.startError = value();
    } else if (a == "--silent-op") {
      o.silentOps.push_back(value());
    } else if (a == "--stream") {
      o.stream = std::stoi(value());
    } else if (a == "--on-start") {
      std::ifstream in(value());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) o.onStart.push_back(Json::parse(line));
      }
    } else if (a == "--final-on-stop") {
      o.finalOnStop = value();
    } else if (a == "--exit-after-ms") {
      o.exitAfterMs = std::stoll(value());
    } else if (a == "--exit-status") {
      o.exitStatus = std::stoi(value());
    } else if (a == "--log") {
      o.log = value();
    } else if (a == "--ignore-input") {
      o.ignoreInput = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  return FakeHelper(std::move(o)).run();
}
