#include "core/parent_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace lumetra {

namespace {

// Writes all of `text` to a pipe in one write (a line this short is written whole or not
// at all) with SIGPIPE held back in this thread: a reader that has gone makes it EPIPE,
// and the signal that the write raised is taken back before the mask is restored.
int writeWithoutSigpipe(int fd, const std::string& text) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  int err = 0;
  for (;;) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else if (static_cast<std::size_t>(n) != text.size()) err = EIO;
    break;
  }
  if (err == EPIPE && !wasPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace

ParentPipe::~ParentPipe() { close(); }

ParentPipe& ParentPipe::operator=(ParentPipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_.store(other.fd_.exchange(-1));
  }
  return *this;
}

void ParentPipe::close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<> ParentPipe::write(std::string_view line) {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return {};
  const int err = writeWithoutSigpipe(fd, std::string(line) + "\n");
  ::close(fd);
  if (err != 0) return fail("couldn't write to the parent's pipe: " + std::generic_category().message(err));
  return {};
}

Result<ParentPipe> takeParentPipe(const char* variable) {
  const char* set = std::getenv(variable);
  const std::string value = set != nullptr ? set : "";
  ::unsetenv(variable);
  if (value.empty()) return ParentPipe();

  const std::string name(variable);
  int fd = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 0) {
    return fail(name + " isn't a descriptor's number");
  }
  if (fd <= STDERR_FILENO) return fail(name + " names standard input, output or error");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(name + " names no open descriptor");
  if (!S_ISFIFO(st.st_mode)) return fail(name + " names a descriptor that isn't a pipe");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return fail(name + " names a pipe's reading end");
  // Programs this one starts don't get it.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(name + " names a descriptor that can't be kept");
  return ParentPipe(fd);
}

}  // namespace lumetra
