#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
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

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::stop_token ctx, const ProcessOptions& options) {
  if (ctx.stop_requested()) return fail("context ended", ErrorKind::cancelled);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe: " + errText(errno));
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe: " + errText(errno));
  Fd errR(errPipe[0]), errW(errPipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  if (options.captureErr) {
    posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out or cancellation ends whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail("couldn't run " + program + ": " + errText(rc), rc == ENOENT ? ErrorKind::notFound : ErrorKind::other);
  }
  outW.reset();
  errW.reset();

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
    if (ctx.stop_requested()) {
      cancelled = true;
      break;
    }
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) return fail("context ended", ErrorKind::cancelled);
  if (timedOut) {
    return fail(fmt::format("{} didn't finish within {:g}s and was stopped", program, options.limit->count() / 1000.0),
                ErrorKind::timeout);
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
