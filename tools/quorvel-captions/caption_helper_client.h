// One helper and the protocol on it: its hello, commands whose replies are matched by their id
// (replies may come in any order), a deadline for each reply, and its events. When the helper
// goes away, or a reply is late, the command's handler still gets exactly one reply: an err
// with kHelperGoneCode or kReplyTimeoutCode.
//
// Threads: made, used and destroyed on the thread that runs the default GLib main context.
// Handlers and observers run there, from the main loop, never from inside a call to this object;
// any of them may destroy it (its other pending handlers are then not called).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caption_helper_process.h"
#include "caption_host_messages.h"
#include "caption_reply_book.h"

namespace quorvel::captions {

class CaptionHelperClient {
 public:
  using ReplyHandler = std::function<void(const CaptionReply&)>;
  struct Observers {
    std::function<void(const CaptionHello&)> onHello;
    std::function<void(const CaptionHelperLine&)> onEvent;  // every event but hello
    // The helper ended (every pending command has had its reply by then); its exit status.
    std::function<void(int status)> onExit;
  };
  static constexpr size_t kLogLines = 50;

  CaptionHelperClient(std::vector<std::string> argv, Observers observers);
  ~CaptionHelperClient();
  CaptionHelperClient(const CaptionHelperClient&) = delete;
  CaptionHelperClient& operator=(const CaptionHelperClient&) = delete;

  // Starts the helper; false with the reason when it cannot be started.
  bool start(std::string* error);
  // Sends a command; its handler gets the reply. timeoutMs <= 0 waits for ever.
  void send(const std::string& op, const Json& args, int64_t timeoutMs, ReplyHandler handler);
  // Ends the helper the way hosts do: its input closes and it stops its session and exits.
  void closeInput();
  // Ends a helper that stopped answering.
  void kill();

  bool running() const { return process_ && !process_->exited(); }
  bool saidHello() const { return hello_.has_value(); }
  const std::optional<CaptionHello>& hello() const { return hello_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The helper's last lines on standard error, for diagnostics.
  const std::deque<std::string>& recentLog() const { return log_; }
  // Whether the helper's lines are copied to our standard error as they come.
  void setEchoLog(bool echo) { echoLog_ = echo; }

 private:
  void onLine(std::string_view line);
  void onExit(int status);
  // Calls a handler with a reply the window made up, from the main loop.
  void answerLater(ReplyHandler handler, const std::string& id, std::string_view code,
                   const std::string& message);
  void armDeadline();
  friend struct CaptionHelperClientSources;  // the main loop's callbacks

  std::vector<std::string> argv_;
  Observers observers_;
  std::unique_ptr<CaptionHelperProcess> process_;
  CaptionReplyBook book_;
  std::map<std::string, ReplyHandler> handlers_;
  std::optional<CaptionHello> hello_;
  std::deque<std::string> log_;
  bool echoLog_ = false;
  unsigned deadlineSource_ = 0;
  int64_t deadlineMs_ = 0;
  std::vector<std::pair<ReplyHandler, CaptionReply>> later_;
  unsigned laterSource_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Monotonic milliseconds, the clock of deadlines, restarts and notices.
int64_t monotonicMs();
// Wall-clock milliseconds since the Unix epoch, the clock of captions and history.
int64_t wallMs();

}  // namespace quorvel::captions
