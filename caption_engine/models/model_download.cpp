/*
 * Downloads one address into a file with libcurl and resumes across cut connections. downloadFile
 * opens the file for appending and loops over attempt, each resuming from the file's current size.
 * Each attempt drives one transfer through a multi handle that a stop request can wake. classify
 * turns libcurl's result into done, retry, restart from zero or fail, and downloadFile then
 * resumes at once, backs off, truncates or gives up. onData and onProgress share a Transfer with
 * their attempt to enforce the byte limit, write the file and report progress.
 */
#include "caption_engine/models/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/models/curl_library.h"

namespace quorvel::models {

namespace {

using Code = InstallFailureCode;

// What one attempt came to.
enum class Next { done, retry, restart, fail };

struct Attempt {
  // failure means something only when next is not done.
  Next next = Next::done;
  InstallFailure failure;
};

// The state a transfer's callbacks share with the attempt; they run on the attempt's thread.
struct Transfer {
  int fd = -1;
  uint64_t offset = 0;   // bytes in the file when the attempt began
  uint64_t written = 0;  // bytes added by this attempt
  uint64_t maxBytes = 0;
  uint64_t expected = 0;
  // Starts at a value the count does not reach, so the first report is not taken for a repeat of
  // an earlier one.
  uint64_t reported = UINT64_MAX;
  bool tooLarge = false;
  int writeErrno = 0;
  std::stop_token stop;
  const DownloadProgressFn* progress = nullptr;

  void report() {
    const uint64_t now = offset + written;
    if (now == reported || !progress || !*progress) return;
    reported = now;
    (*progress)(DownloadProgress{now, expected});
  }
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The limit covers the whole file, including bytes from earlier attempts: with maxBytes 100 and
  // 90 present, a 20-byte chunk is refused.
  if (t->maxBytes != 0 && t->offset + t->written + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  size_t done = 0;
  // write may store only part of the chunk, so this loops until all of it is written and retries
  // when interrupted.
  while (done < n) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Kept for classify, which tells a full disk or quota from other write errors.
      t->writeErrno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->written += n;
  return n;
}

int onProgress(void* user, curl_off_t downloadTotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer, which libcurl reports as CURLE_ABORTED_BY_CALLBACK.
  if (t->stop.stop_requested()) return 1;
  // libcurl's total counts only this attempt's bytes, so the offset is added: 60 present and 40
  // announced gives an expected 100.
  if (downloadTotal > 0) t->expected = t->offset + static_cast<uint64_t>(downloadTotal);
  t->report();
  return 0;
}

bool startsWith(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  return std::equal(prefix, prefix + n, s.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

Attempt fail(Next next, Code code, std::string message) {
  return Attempt{next, InstallFailure{code, std::move(message)}};
}

// Decides what a finished attempt means from libcurl's result.
Attempt classify(const CurlFunctions& c, const std::string& url, CURLcode result, long status,
                 const Transfer& t, const char* detail, const DownloadOptions& options) {
  const std::string what = "downloading " + url;
  const std::string why = detail && *detail ? std::string(detail) : c.curl_easy_strerror(result);
  // Checked before the result code because onData's refusal reaches libcurl only as a write
  // failure.
  if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    return fail(Next::fail, Code::tooLarge,
                what + " failed: it is larger than the " + std::to_string(options.maxBytes) +
                    " bytes allowed");
  }
  if (t.writeErrno != 0) {
    const Code code = (t.writeErrno == ENOSPC || t.writeErrno == EDQUOT) ? Code::noSpace : Code::io;
    return fail(Next::fail, code, what + " failed: " + std::strerror(t.writeErrno));
  }
  switch (result) {
    case CURLE_OK:
      return Attempt{};
    case CURLE_ABORTED_BY_CALLBACK:
      return fail(Next::fail, Code::cancelled, what + " was cancelled");
    case CURLE_RANGE_ERROR:
      // The server sent the whole file instead of the rest: start again from its beginning.
      return fail(Next::restart, Code::network, what + " failed: " + why);
    case CURLE_HTTP_RETURNED_ERROR:
      // 416 means the requested range starts beyond the file, so the partial file is started over.
      if (status == 416) return fail(Next::restart, Code::network, what + " failed: " + why);
      if (status == 404 || status == 410)
        return fail(Next::fail, Code::notFound, what + " failed: the server has no such file (" +
                                                    std::to_string(status) + ")");
      // Request timeouts, rate limiting and server errors may pass and are retried; other error
      // statuses are final.
      if (status == 408 || status == 429 || status >= 500)
        return fail(Next::retry, Code::network, what + " failed: " + why);
      return fail(Next::fail, Code::network, what + " failed: " + why);
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_REMOTE_FILE_NOT_FOUND:
      return fail(Next::fail, Code::notFound, what + " failed: " + why);
    case CURLE_OPERATION_TIMEDOUT:
      // No bytes and no response reads as a timeout while connecting; otherwise the low-speed
      // limit ended a transfer that had started.
      if (t.written == 0 && t.offset == 0 && status == 0) {
        return fail(Next::retry, Code::timeout, what + " timed out: " + why);
      }
      return fail(Next::retry, Code::timeout,
                  what + " stalled: nothing arrived for " +
                      std::to_string(options.stallTimeout.count()) + " s");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_URL_MALFORMAT:
      return fail(Next::fail, Code::network, what + " failed: " + why);
    default:
      // Any result not listed above is retried.
      return fail(Next::retry, Code::network, what + " failed: " + why);
  }
}

// One transfer from the end of the file onwards.
Attempt attempt(const CurlFunctions& c, const std::string& url, int fd, uint64_t offset,
                const DownloadOptions& options, std::stop_token stop,
                const DownloadProgressFn& progress, DownloadReport& report) {
  Transfer t;
  t.fd = fd;
  t.offset = offset;
  t.maxBytes = options.maxBytes;
  t.stop = stop;
  t.progress = &progress;
  // A file already longer than the limit is refused without connecting: with maxBytes 100, offset
  // 101 fails here and offset 100 goes on.
  if (options.maxBytes != 0 && offset >= options.maxBytes + 1) {
    return fail(Next::fail, Code::tooLarge,
                "downloading " + url + " failed: it is larger than the " +
                    std::to_string(options.maxBytes) + " bytes allowed");
  }

  CURL* easy = c.curl_easy_init();
  CURLM* multi = c.curl_multi_init();
  if (!easy || !multi) {
    if (easy) c.curl_easy_cleanup(easy);
    if (multi) c.curl_multi_cleanup(multi);
    return fail(Next::fail, Code::io, "downloading " + url + " failed: libcurl has no memory");
  }
  // libcurl writes a readable reason here, which classify prefers over the generic text for the
  // result code.
  char detail[CURL_ERROR_SIZE] = {0};
  const bool secure = startsWith(url, "https://");
  const bool local = startsWith(url, "file://");
  c.curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  c.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A redirect never leads to a local file, nor from https down to http.
  c.curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  c.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, local ? 0L : 1L);
  c.curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.maxRedirects);
  // HTTP error statuses end the transfer with CURLE_HTTP_RETURNED_ERROR instead of writing an
  // error page into the file.
  c.curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  c.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.curl_easy_setopt(easy, CURLOPT_USERAGENT, "quorvel-captions");
  c.curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  c.curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  // With a limit of 1 byte per second, a transfer that receives nothing for stallTimeout seconds
  // times out; the max keeps that time at one second or more.
  c.curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options.stallTimeout.count())));
  c.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onData);
  c.curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  c.curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  c.curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  c.curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // The request resumes at the file's current end, and the descriptor is in append mode, so new
  // bytes land after the old ones.
  if (offset > 0) c.curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
  if (options.maxBytes != 0) {
    // libcurl's size limit applies to what this attempt fetches, so the bytes already present are
    // subtracted.
    c.curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(options.maxBytes - offset));
  }
  c.curl_multi_add_handle(multi, easy);

  bool cancelled = false;
  CURLcode result = CURLE_OK;
  {
    // A stop wakes the wait below at once, from whichever thread asks for it.
    std::stop_callback wake(stop, [&c, multi] { c.curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      // Checked before each round, so a stop requested between polls ends the loop without another
      // transfer step.
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // A failure of the multi handle itself becomes CURLE_FAILED_INIT, which classify retries.
      if (c.curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      // Sleeps until a socket is ready, a timer of libcurl's is due, or the stop above wakes it.
      c.curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!cancelled && result == CURLE_OK) {
      int left = 0;
      // The transfer's own result is read only after the loop; a cancelled transfer skips this and
      // is reported as cancelled below.
      while (CURLMsg* m = c.curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
    }
  }
  long status = 0;
  c.curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  c.curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  report.responseCode = status;
  report.finalUrl = effective ? effective : url;
  c.curl_multi_remove_handle(multi, easy);
  c.curl_easy_cleanup(easy);
  c.curl_multi_cleanup(multi);

  if (cancelled) return fail(Next::fail, Code::cancelled, "downloading " + url + " was cancelled");
  Attempt a = classify(c, url, result, status, t, detail, options);
  // A finished transfer reports its final count once more, in case the last progress call came
  // before the last bytes.
  if (a.next == Next::done) t.report();
  report.bytes = t.offset + t.written;
  return a;
}

uint64_t fileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::optional<InstallFailure> downloadFile(const std::string& url, const std::filesystem::path& file,
                                           const DownloadOptions& options, std::stop_token stop,
                                           const DownloadProgressFn& progress,
                                           DownloadReport* reportOut) {
  std::string why;
  const CurlFunctions* c = loadCurl(&why);
  if (!c) return InstallFailure{Code::unavailable, "downloads are not available: " + why};

  DownloadReport report;
  // With O_CREAT and O_APPEND, a file left by an earlier call is continued, and its size becomes
  // the resume point.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return InstallFailure{errno == ENOSPC ? Code::noSpace : Code::io,
                          "cannot write " + file.string() + ": " + std::strerror(errno)};
  }
  // Used only to sleep between failed attempts in a way that a stop can end.
  CaptionMutex waitLock;
  std::condition_variable_any waitWake;
  std::optional<InstallFailure> outcome;
  int failuresInARow = 0;
  std::chrono::milliseconds wait = options.retryWait;
  while (true) {
    // The size is read fresh each round, so bytes from every earlier attempt count toward the
    // resume point.
    const uint64_t before = fileSize(fd);
    report.resumedAt = before;
    ++report.attempts;
    Attempt a = attempt(*c, url, fd, before, options, stop, progress, report);
    const uint64_t after = fileSize(fd);
    if (a.next == Next::done) break;
    if (a.next == Next::fail) {
      // Bytes beyond what is allowed are no start for a later download.
      if (a.failure.code == Code::tooLarge && ftruncate(fd, 0) != 0) {
        a.failure.message += "; and " + file.string() + " could not be emptied";
      }
      outcome = std::move(a.failure);
      break;
    }
    // A restart empties the file first, so the next round reads size 0 and asks for the whole
    // file.
    if (a.next == Next::restart && ftruncate(fd, 0) != 0) {
      outcome = InstallFailure{Code::io, "cannot empty " + file.string() + " to start again"};
      break;
    }
    // A cut connection that delivered bytes is resumed at once; failures that add nothing are
    // counted, and waited out with a growing pause that a stop cuts short.
    if (after > before) {
      failuresInARow = 0;
      wait = options.retryWait;
      continue;
    }
    // Values below 1 count as 1; with 3, the third attempt in a row that adds nothing ends the
    // download with its failure.
    if (++failuresInARow >= std::max(1, options.attemptsWithoutProgress)) {
      outcome = std::move(a.failure);
      break;
    }
    {
      CaptionMutexLock lock(waitLock);
      // The predicate is always false, so only the deadline or the stop ends the wait.
      waitLock.waitUntil(waitWake, stop, std::chrono::steady_clock::now() + wait,
                         [] { return false; });
    }
    // The pause doubles up to eight times the base: with a base of 1 s the pauses run 1, 2, 4, 8,
    // 8 s.
    wait = std::min(wait * 2, options.retryWait * 8);
    if (stop.stop_requested()) {
      outcome = InstallFailure{Code::cancelled, "downloading " + url + " was cancelled"};
      break;
    }
  }
  // Taken from the file itself, so a file emptied after a failure reports 0.
  report.bytes = fileSize(fd);
  ::close(fd);
  if (reportOut) *reportOut = report;
  return outcome;
}

}  // namespace quorvel::models
