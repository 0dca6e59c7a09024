/*
 * Drives one helper process over line-based commands and replies. Each command gets an id from the
 * reply book and a handler kept under that id; the id is settled by the helper's reply, by its
 * deadline passing, by the helper ending, or at once when the command cannot be written. A handler
 * that cannot be sent is answered from an idle callback, never inside send. Hello lines are kept
 * and passed on, other events go to the observer, and unrecognised messages are dropped. Handlers
 * may destroy the client, so loops that call them check the weak copy of alive_ after each call.
 */
#include "caption_helper_client.h"

#include <glib.h>

#include <cstdio>

namespace quorvel::captions {

namespace {

// A failed reply for an id the helper did not answer, so a timeout or a gone helper reaches the
// handler in the same shape as the helper's own errors.
CaptionReply madeUp(const std::string& id, std::string_view code, const std::string& message) {
  CaptionReply r;
  r.id = id;
  r.ok = false;
  r.code = std::string(code);
  r.message = message;
  return r;
}

}  // namespace

// g_get_monotonic_time counts microseconds; deadlines are kept in milliseconds, so 2500000 becomes
// 2500.
int64_t monotonicMs() { return g_get_monotonic_time() / 1000; }
int64_t wallMs() { return g_get_real_time() / 1000; }

struct CaptionHelperClientSources {
  static gboolean deadline(gpointer data) {
    auto* self = static_cast<CaptionHelperClient*>(data);
    // Cleared first: returning G_SOURCE_REMOVE ends this source, and armDeadline must not remove
    // it again.
    self->deadlineSource_ = 0;
    const std::weak_ptr<bool> alive = self->alive_;
    for (const auto& p : self->book_.expire(monotonicMs())) {
      const auto it = self->handlers_.find(p.id);
      if (it == self->handlers_.end()) continue;
      CaptionHelperClient::ReplyHandler handler = std::move(it->second);
      self->handlers_.erase(it);
      if (handler)
        handler(madeUp(p.id, kReplyTimeoutCode, "the helper did not answer " + p.op + " in time"));
      if (alive.expired()) return G_SOURCE_REMOVE;
    }
    self->armDeadline();
    return G_SOURCE_REMOVE;
  }
  static gboolean later(gpointer data) {
    auto* self = static_cast<CaptionHelperClient*>(data);
    self->laterSource_ = 0;
    const std::weak_ptr<bool> alive = self->alive_;
    // Moved out before running, so a handler that sends again queues into a fresh list with a new
    // idle source.
    auto due = std::move(self->later_);
    self->later_.clear();
    for (auto& [handler, reply] : due) {
      if (handler) handler(reply);
      if (alive.expired()) break;
    }
    return G_SOURCE_REMOVE;
  }
};

CaptionHelperClient::CaptionHelperClient(std::vector<std::string> argv, Observers observers)
    : argv_(std::move(argv)), observers_(std::move(observers)) {}

CaptionHelperClient::~CaptionHelperClient() {
  // Pending sources would otherwise fire with a pointer to a destroyed client.
  if (deadlineSource_) g_source_remove(deadlineSource_);
  if (laterSource_) g_source_remove(laterSource_);
}

bool CaptionHelperClient::start(std::string* error) {
  CaptionHelperProcess::Observers o;
  o.onLine = [this](std::string_view line) { onLine(line); };
  o.onLogLine = [this](std::string_view line) {
    if (echoLog_) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    log_.emplace_back(line);
    if (log_.size() > kLogLines) log_.pop_front();
  };
  o.onExit = [this](int status) { onExit(status); };
  // A restarted helper has to say hello again before hello_ is trusted.
  hello_.reset();
  process_ = CaptionHelperProcess::start(argv_, std::move(o), error);
  return process_ != nullptr;
}

void CaptionHelperClient::send(const std::string& op, const Json& args, int64_t timeoutMs,
                               ReplyHandler handler) {
  // Issued even when the send fails, so the failure reply carries a unique id; settling it at once
  // keeps it from expiring later.
  const CaptionReplyBook::Pending p = book_.issue(op, monotonicMs(), timeoutMs);
  if (!running()) {
    book_.settle(p.id);
    answerLater(std::move(handler), p.id, kHelperGoneCode, "the helper is not running");
    return;
  }
  if (!process_->writeLine(commandLine(p.id, op, args))) {
    book_.settle(p.id);
    answerLater(std::move(handler), p.id, kHelperGoneCode, "the helper is not reading commands");
    return;
  }
  handlers_[p.id] = std::move(handler);
  armDeadline();
}

void CaptionHelperClient::closeInput() {
  if (process_) process_->closeInput();
}

void CaptionHelperClient::kill() {
  if (process_) process_->kill();
}

void CaptionHelperClient::answerLater(ReplyHandler handler, const std::string& id,
                                      std::string_view code, const std::string& message) {
  later_.emplace_back(std::move(handler), madeUp(id, code, message));
  if (!laterSource_) laterSource_ = g_idle_add(&CaptionHelperClientSources::later, this);
}

// Keeps a single timeout for the earliest deadline, replacing it when that deadline changed.
// Example: earliest 1000, now 400, waits 600 ms; a deadline already past waits 0.
void CaptionHelperClient::armDeadline() {
  const auto next = book_.nextDeadlineMs();
  if (deadlineSource_ && (!next || *next != deadlineMs_)) {
    g_source_remove(deadlineSource_);
    deadlineSource_ = 0;
  }
  if (!next || deadlineSource_) return;
  deadlineMs_ = *next;
  const int64_t wait = std::max<int64_t>(*next - monotonicMs(), 0);
  // Clamped so a far deadline does not wrap the guint interval.
  deadlineSource_ = g_timeout_add(static_cast<guint>(std::min<int64_t>(wait, G_MAXUINT)),
                                  &CaptionHelperClientSources::deadline, this);
}

void CaptionHelperClient::onLine(std::string_view line) {
  CaptionHelperLine parsed = parseHelperLine(line);
  if (auto* reply = std::get_if<CaptionReply>(&parsed.message)) {
    // Settling first makes a second reply for the same id a no-op.
    if (!book_.settle(reply->id)) return;  // late, repeated or never asked for
    const auto it = handlers_.find(reply->id);
    if (it == handlers_.end()) return;
    ReplyHandler handler = std::move(it->second);
    handlers_.erase(it);
    // Rearmed before the handler runs, since the handler may destroy this client.
    armDeadline();
    if (handler) handler(*reply);
    return;
  }
  if (auto* hello = std::get_if<CaptionHello>(&parsed.message)) {
    hello_ = *hello;
    if (observers_.onHello) observers_.onHello(*hello);
    return;
  }
  if (std::holds_alternative<CaptionOtherMessage>(parsed.message)) return;
  if (observers_.onEvent) observers_.onEvent(parsed);
}

void CaptionHelperClient::onExit(int status) {
  const std::weak_ptr<bool> alive = alive_;
  // Every outstanding command fails with the exit status before the exit observer hears of it.
  for (const auto& p : book_.abandon()) {
    const auto it = handlers_.find(p.id);
    if (it == handlers_.end()) continue;
    ReplyHandler handler = std::move(it->second);
    handlers_.erase(it);
    if (handler)
      handler(madeUp(p.id, kHelperGoneCode,
                     "the helper ended (status " + std::to_string(status) + ")"));
    if (alive.expired()) return;
  }
  armDeadline();
  if (observers_.onExit) observers_.onExit(status);
}

}  // namespace quorvel::captions
