#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/context.h"

extern char** environ;

namespace lumetra {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errText(int err) { return std::generic_category().message(err); }

// Wakes a poll() from another thread: the stop callback writes to this pipe.
struct Waker {
  Fd r, w;
  Waker() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r.fd = p[0];
      w.fd = p[1];
    }
  }
  void wake() const {
    const char c = 1;
    if (w.fd >= 0) (void)!::write(w.fd, &c, 1);
  }
};

}  // namespace

namespace {

// The environment this program was started with, taken before main runs. What the program
// sets for itself later (the web view's WEBKIT_* settings, say) stays its own: the programs
// it starts get the environment it was given, less the start-up tokens that were meant for
// this program alone and that the window toolkit takes for itself, and the number of the
// descriptor on which a parent may take the relay's key (see parent_pipe.h).
class StartEnvironment {
 public:
  StartEnvironment() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view var(*e);
      if (var.starts_with("DESKTOP_STARTUP_ID=") || var.starts_with("XDG_ACTIVATION_TOKEN=") ||
          var.starts_with("LUMETRA_RELAY_KEY_FD=")) {
        continue;
      }
      vars_.emplace_back(var);
    }
    for (auto& v : vars_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
  }
  StartEnvironment(const StartEnvironment&) = delete;
  StartEnvironment& operator=(const StartEnvironment&) = delete;
  char* const* envp() const { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

const StartEnvironment& startEnvironment() {
  static const StartEnvironment e;
  return e;
}
// Taken at start, before anything the program does can change the environment.
[[maybe_unused]] const StartEnvironment& kTakenAtStart = startEnvironment();

}  // namespace

char* const* childEnvironment() { return startEnvironment().envp(); }

namespace {

// Whether a wait ends here: the context ended (`cancelled`) or the time limit passed
// (`timedOut`); the flag that says which is set.
bool waitEnds(const std::stop_token& ctx, Clock::time_point deadline, bool& cancelled, bool& timedOut) {
  if (ctx.stop_requested()) return cancelled = true;
  if (Clock::now() >= deadline) return timedOut = true;
  return false;
}

// The two descriptions posix_spawn reads, each released with its owner.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Starts the program with no standard input and its output on `out` and `err` (-1: the
// null device), in a process group of its own, so a time-out or cancellation of a tool
// whose output is read ends whatever it started too. It gets the environment this program
// was started with and no descriptor but those three: none of this program's sockets and
// files, close-on-exec or not, outlives it in a browser that a launcher starts.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int out, int err) {
  SpawnActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(fa, out, 1);
  else posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0) posix_spawn_file_actions_adddup2(fa, err, 2);
  else posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  // Last, after the copies onto 0 to 2 have been made.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(fa, 3); rc != 0) {
    return fail("couldn't run " + program + ": " + errText(rc));
  }
  SpawnAttributes attributes;
  posix_spawnattr_t* attr = &attributes.attr;
  posix_spawnattr_setpgroup(attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(attr, &dfl);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  char* const* envp = startEnvironment().envp();
  const int rc = program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program.c_str(), fa, attr, argv.data(), envp)
                     : ::posix_spawn(&pid, program.c_str(), fa, attr, argv.data(), envp);
  if (rc != 0) {
    return fail("couldn't run " + program + ": " + errText(rc), rc == ENOENT ? ErrorKind::notFound : ErrorKind::other);
  }
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Error stopped(const std::string& program, bool cancelled, const ProcessOptions& options) {
  if (cancelled) return Error("context ended", ErrorKind::cancelled);
  return Error(fmt::format("{} didn't finish within {:g}s and was stopped", program, options.limit->count() / 1000.0),
               ErrorKind::timeout);
}

// What a launcher wrote before it exited, read from its memory file. The file is then
// sealed against writing and emptied: a program the launcher left running that still
// writes to it gets an error, never a SIGPIPE, and the memory stays small.
constexpr std::size_t kLauncherOutputBytes = 65536;

std::string takeOutput(const Fd& mem) {
  if (mem.fd < 0) return {};
  (void)::fcntl(mem.fd, F_ADD_SEALS, F_SEAL_WRITE);
  std::string text(kLauncherOutputBytes, '\0');
  const ssize_t got = ::pread(mem.fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  (void)!::ftruncate(mem.fd, 0);
  return text;
}

Result<ProcessResult> runUntilExit(const std::string& program, const std::vector<std::string>& args,
                                   std::stop_token ctx, const ProcessOptions& options) {
  Fd outMem(::memfd_create("lumetra-out", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (outMem.fd < 0) return fail("memfd: " + errText(errno));
  Fd errMem;
  if (options.captureErr) {
    errMem.fd = ::memfd_create("lumetra-err", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (errMem.fd < 0) return fail("memfd: " + errText(errno));
  }
  auto pid = spawn(program, args, outMem.fd, errMem.fd);
  if (!pid) return std::unexpected(pid.error());

  // The launcher's exit, seen through a process descriptor; where the kernel has none,
  // looked for every 10 ms.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  Waker waker;
  std::stop_callback onStop(ctx, [&waker] { waker.wake(); });
  const auto deadline = options.limit ? Clock::now() + *options.limit : Clock::time_point::max();
  bool timedOut = false, cancelled = false;
  int status = 0;
  for (;;) {
    if (exited.fd < 0) {
      const pid_t done = ::waitpid(*pid, &status, WNOHANG);
      if (done == *pid || (done < 0 && errno != EINTR)) break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {waker.r.fd, POLLIN, 0};
    if (exited.fd >= 0) fds[n++] = {exited.fd, POLLIN, 0};
    long long timeout = exited.fd >= 0 ? -1 : 10;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = std::min<long long>(timeout < 0 ? 1LL << 30 : timeout, std::max<long long>(left + 1, 0));
    }
    const int pr = ::poll(fds, n, static_cast<int>(timeout));
    if (waitEnds(ctx, deadline, cancelled, timedOut)) break;
    if (pr > 0 && exited.fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) break;
    if (pr < 0 && errno != EINTR) break;
  }
  if (timedOut || cancelled) {
    ::kill(*pid, SIGKILL);
    reap(*pid);
    return std::unexpected(stopped(program, cancelled, options));
  }
  ProcessResult result;
  // With the polled fallback the launcher has been reaped already.
  result.exitStatus = exited.fd >= 0 ? reap(*pid) : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  result.out = takeOutput(outMem);
  result.err = takeOutput(errMem);
  return result;
}

}  // namespace

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::stop_token ctx, const ProcessOptions& options) {
  if (ctx.stop_requested()) return fail("context ended", ErrorKind::cancelled);
  if (options.untilExit) return runUntilExit(program, args, ctx, options);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe: " + errText(errno));
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe: " + errText(errno));
  Fd errR(errPipe[0]), errW(errPipe[1]);

  auto spawned = spawn(program, args, outW.fd, options.captureErr ? errW.fd : -1);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  outW.reset();
  errW.reset();
  if (!options.captureErr) errR.reset();

  Waker waker;
  std::stop_callback onStop(ctx, [&waker] { waker.wake(); });
  const auto deadline = options.limit ? Clock::now() + *options.limit : Clock::time_point::max();

  ProcessResult result;
  bool timedOut = false, cancelled = false;
  char buf[16384];
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1;
    if (outR.fd >= 0) outIdx = n, fds[n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) errIdx = n, fds[n++] = {errR.fd, POLLIN, 0};
    fds[n++] = {waker.r.fd, POLLIN, 0};
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    const int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) break;
    if (waitEnds(ctx, deadline, cancelled, timedOut)) break;
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) fd.reset();
    };
    drain(outIdx, outR, result.out);
    drain(errIdx, errR, result.err);
  }
  if (timedOut || cancelled) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  const int status = reap(pid);
  if (timedOut || cancelled) return std::unexpected(stopped(program, cancelled, options));
  result.exitStatus = status;
  return result;
}

Result<ProcessResult> runChecked(const std::string& program, const std::vector<std::string>& args,
                                 std::stop_token ctx, const ProcessOptions& options) {
  auto r = runProcess(program, args, ctx, options);
  if (!r) return r;
  if (r->exitStatus != 0) {
    std::string text = "exit status " + std::to_string(r->exitStatus);
    const auto nl = r->err.find('\n');
    const std::string first = r->err.substr(0, nl);
    if (!first.empty()) text += ": " + first;
    return fail(text);
  }
  return r;
}

}  // namespace lumetra
