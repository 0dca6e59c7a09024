/*
 * Tries a model in a child process before the recognizer loads it here. proveSherpaModel first
 * looks for a cached verdict keyed on the model's files and on a salt naming the check's version
 * and the recognizer's library file; on a miss it finds the check program, sets a memory limit
 * from the files' sizes, runs the program with runChild under the time limit, and judge turns how
 * the child ended into a verdict. Every verdict except a timeout is recorded; a missing or
 * unstartable program produces an unrecorded refusal.
 */
#include "caption_engine/runtime/sherpa/sherpa_model_proof.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "caption_engine/runtime/sherpa/sherpa_library.h"
#include "caption_engine/runtime/sherpa/sherpa_proof_cache.h"

extern char** environ;

namespace quorvel::speech {

namespace fs = std::filesystem;

namespace {

// What the child wrote last is kept up to this much.
constexpr size_t kKeptOutput = 8 * 1024;
// Longer lines are cut to this many bytes and marked with an ellipsis.
constexpr size_t kLongestShownLine = 300;

// When started is false only whyNotStarted is set; otherwise status, timedOut and output describe
// the end.
struct ChildEnd {
  bool started = false;
  std::string whyNotStarted;
  bool timedOut = false;
  int status = 0;  // as waitpid gives it
  std::string output;
};

// -1 where the system call is not defined or fails; runChild then takes the end of output as the
// end of the child.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Runs the program with its standard output and error in one pipe, until it ends or the time
// limit passes (then it is killed). Waits on the pipe and on a pidfd, never by polling a clock.
ChildEnd runChild(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ChildEnd end;
  int fds[2];
  // Both ends are close-on-exec; the dup2 onto 1 and 2 below gives the child copies without that
  // flag, so only those reach the program.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    end.whyNotStarted = std::strerror(errno);
    return end;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the child never reads the caller's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Every other inherited descriptor from 3 up is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no signal blocked or ignored, whatever the caller's threads did.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is the program path, since posix_spawn does not search PATH.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    end.whyNotStarted = std::strerror(spawned);
    return end;
  }
  end.started = true;

  const int pidFd = openPidFd(pid);
  // The deadline is fixed once; each poll waits only for the time still left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool outputEnded = false, exited = false;
  char buffer[4096];
  // Without a pidfd, the end of the output stands for the end of the child.
  while (!(exited || (pidFd < 0 && outputEnded))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A negative descriptor makes poll skip that entry, so after end of output only the pidfd is
    // watched.
    pollfd waits[2] = {{outputEnded ? -1 : fds[0], POLLIN, 0}, {pidFd, POLLIN, 0}};
    const int ready = ::poll(waits, pidFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    // EINTR retries with a recomputed wait; any other poll error leaves the loop and goes to
    // waitpid.
    if (ready < 0 && errno != EINTR) break;
    // A zero result means the wait ran out; the next pass finds no time left and kills the child.
    if (ready <= 0) continue;
    if (waits[0].revents) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        end.output.append(buffer, static_cast<size_t>(n));
        // Trimming happens only past twice the kept size: at 16,500 bytes the first 8,308 are
        // erased, leaving the last 8,192.
        if (end.output.size() > 2 * kKeptOutput)
          end.output.erase(0, end.output.size() - kKeptOutput);
      } else if (n == 0 || errno != EINTR) {
        outputEnded = true;
      }
    }
    // A readable pidfd means the child has exited.
    if (pidFd >= 0 && waits[1].revents) exited = true;
  }
  // What the child wrote before it ended, without waiting for anyone else holding the pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; !outputEnded && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    end.output.append(buffer, static_cast<size_t>(n));
  // Reaps the child and fills status, retrying when interrupted; after a SIGKILL this waits for
  // the kill to land.
  while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  if (pidFd >= 0) ::close(pidFd);
  ::close(fds[0]);
  return end;
}

// The last line of the output that says something, without terminal colour codes.
std::string lastLine(const std::string& output) {
  std::string clean;
  for (size_t i = 0; i < output.size(); ++i) {
    // Skips an escape sequence "ESC [" up to and including its final byte in '@'..'~'; the loop's
    // increment steps past that byte.
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      i += 2;
      while (i < output.size() && !(output[i] >= '@' && output[i] <= '~')) ++i;
      continue;
    }
    clean.push_back(output[i]);
  }
  size_t stop = clean.size();
  // Walks lines from the end: for "loading\nerror: bad\n  \n" the blank last line is skipped and
  // "error: bad" is returned.
  while (stop > 0) {
    size_t start = clean.rfind('\n', stop - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = clean.substr(start, stop - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    size_t first = 0;
    while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
    line.erase(0, first);
    if (!line.empty()) {
      if (line.size() > kLongestShownLine) line = line.substr(0, kLongestShownLine) + "…";
      return line;
    }
    if (start == 0) break;
    // stop moves onto the newline before the line just tried, so the next rfind starts inside the
    // previous line.
    stop = start - 1;
  }
  return {};
}

std::string signalDescription(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "crashed (segmentation fault)";
    case SIGBUS:
      return "crashed (bus error)";
    case SIGFPE:
      return "crashed (arithmetic fault)";
    case SIGILL:
      return "crashed (illegal instruction)";
    case SIGABRT:
      return "aborted";
    case SIGKILL:
      return "was killed";
    default:
      return std::string("was ended by signal ") + std::to_string(sig) + " (" + ::strsignal(sig) +
             ")";
  }
}

// The verdict on how the child ended.
SherpaProofVerdict judge(const ChildEnd& end, const SherpaProofOptions& options,
                         uint64_t memoryLimit) {
  SherpaProofVerdict v;
  const std::string said = lastLine(end.output);
  const std::string saying = said.empty() ? "" : " (it said: " + said + ")";
  // A timeout is judged first; otherwise the killed child would read as ended by SIGKILL.
  if (end.timedOut) {
    v.problem = "the recognizer did not load the model and decode two seconds of audio within " +
                std::to_string(options.timeLimit.count() / 1000) +
                " s when it was tried in a separate process; it hangs, or the machine is too busy";
    return v;
  }
  if (WIFSIGNALED(end.status)) {
    v.problem = "the recognizer " + signalDescription(WTERMSIG(end.status)) +
                " when it tried the model in a separate process" + saying;
    return v;
  }
  // -1 when the status shows neither an exit nor a signal; it falls to the default message.
  const int code = WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1;
  switch (code) {
    case SherpaModelCheckExit::proven:
      v.proven = true;
      return v;
    case SherpaModelCheckExit::refused:
      // On refusal the child's own last line is the whole message.
      v.problem = said.empty() ? "the recognizer refused the model" : said;
      return v;
    case SherpaModelCheckExit::outOfMemory:
      // Shifting by 20 gives whole MiB, rounded down: a limit of 1.5 GiB reads 1536 MB.
      v.problem = "the model took more than " + std::to_string(memoryLimit >> 20) +
                  " MB of memory when it was tried in a separate process" + saying;
      return v;
    default:
      v.problem = "the recognizer ended its process with exit status " + std::to_string(code) +
                  " when it tried the model" + saying;
      return v;
  }
}

// Names the runtime a verdict was reached with: the check's own version and the recognizer's
// library file.
std::string proofSalt() {
  // A changed salt makes earlier cached verdicts not match. The first candidate with a parent path
  // that exists adds its path, size and modification second, so replacing the library file changes
  // it.
  std::string salt = "proof 1";
  for (const fs::path& candidate : SherpaLibrary::candidates()) {
    struct stat st {};
    if (candidate.has_parent_path() && ::stat(candidate.c_str(), &st) == 0) {
      salt += " " + candidate.string() + " " + std::to_string(st.st_size) + " " +
              std::to_string(st.st_mtim.tv_sec);
      break;
    }
  }
  return salt;
}

bool isExecutable(const fs::path& p) {
  std::error_code ec;
  // Needs a regular file that this process may execute.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// False in AddressSanitizer or ThreadSanitizer builds, detected by GCC's macros or Clang's
// __has_feature; true otherwise.
bool sherpaModelCheckLimitsMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// Each base gives three candidates in this order, after lexical normalisation collapses the
// relative hops; the build-tree path is tried last.
std::vector<fs::path> sherpaModelCheckCandidates(const std::vector<fs::path>& bases) {
  std::vector<fs::path> candidates;
  for (const fs::path& base : bases) {
    // Beside the helper (libexec/quorvel), or in the build tree's bin directory.
    candidates.push_back((base / kSherpaModelCheckProgram).lexically_normal());
    // Where an installed tree keeps the helper, from its bin and lib directories.
    candidates.push_back(
        (base / QUORVEL_BIN_TO_LIBEXEC / kSherpaModelCheckProgram).lexically_normal());
    candidates.push_back(
        (base / QUORVEL_LIB_TO_LIBEXEC / kSherpaModelCheckProgram).lexically_normal());
  }
  candidates.push_back(fs::path(QUORVEL_MODEL_CHECK_BUILD_PATH).lexically_normal());
  return candidates;
}

std::optional<fs::path> sherpaModelCheckProgram() {
  std::vector<fs::path> bases;
  // The library or program this code was linked into, and the running program.
  Dl_info info{};
  // dladdr on a function of this code names the shared object or program it is in; only an
  // absolute name is used.
  if (::dladdr(reinterpret_cast<void*>(&sherpaModelCheckProgram), &info) && info.dli_fname &&
      info.dli_fname[0] == '/') {
    bases.push_back(fs::path(info.dli_fname).parent_path());
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) bases.push_back(self.parent_path());
  // The first executable candidate wins, so bases from dladdr are searched before the running
  // program's directory.
  for (const fs::path& c : sherpaModelCheckCandidates(bases)) {
    if (isExecutable(c)) return c;
  }
  return std::nullopt;
}

SherpaProofVerdict proveSherpaModel(const SherpaModel& model, const SherpaProofOptions& options) {
  const std::vector<fs::path> files = model.files();
  SherpaProofCache cache(options.cacheDirectory.value_or(SherpaProofCache::defaultDirectory()),
                         files, proofSalt());
  // A cached verdict is returned without running anything.
  if (auto record = cache.find()) return {record->proven, record->problem, true};

  std::optional<fs::path> program =
      options.program.empty() ? sherpaModelCheckProgram() : std::optional(options.program);
  // A missing program is refused without touching the cache, so installing it later lets the next
  // call try.
  if (!program) {
    return {false,
            std::string("the model cannot be tried before it is used: ") +
                kSherpaModelCheckProgram + " is not installed beside the caption engine",
            false};
  }
  uint64_t memoryLimit = options.memoryLimitBytes;
  // With no limit given it is the base plus four times the files' size: 100 MB of files add 400
  // MB. A file whose size cannot be read adds nothing.
  if (memoryLimit == 0) {
    uint64_t bytes = 0;
    for (const fs::path& f : files) {
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      if (!ec) bytes += size;
    }
    memoryLimit = SherpaProofOptions::kBaseMemoryBytes + 4 * bytes;
  }
  const ChildEnd end = runChild(
      {program->string(), "--memory-limit", std::to_string(memoryLimit), model.directory.string()},
      options.timeLimit);
  if (!end.started) {
    return {false,
            "the model cannot be tried before it is used: " + program->string() +
                " does not start (" + end.whyNotStarted + ")",
            false};
  }
  SherpaProofVerdict verdict = judge(end, options, memoryLimit);
  // Timeouts are not recorded, since a busy machine can cause them; the next call tries again.
  if (!end.timedOut) cache.record({verdict.proven, verdict.problem});
  return verdict;
}

}  // namespace quorvel::speech
