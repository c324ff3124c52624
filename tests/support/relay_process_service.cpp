#include "support/relay_process_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace lumetra::test {
namespace {

// Everything below runs in the forked process of a program that has threads: only calls
// that are safe there (plain system calls, no allocation).

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Answers each request on the connection as its header ends, until the other side closes.
void answerEach(int fd) {
  static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
  static constexpr char kEnd[] = "\r\n\r\n";
  std::size_t matched = 0;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (piece[i] == kEnd[matched]) {
        ++matched;
      } else {
        matched = piece[i] == '\r' ? 1 : 0;
      }
      if (matched == 4) {
        matched = 0;
        writeAll(fd, kAnswer, sizeof kAnswer - 1);
      }
    }
  }
}

// A process per connection; the connections' processes are reaped by the system.
[[noreturn]] void serve(int listener) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, nullptr);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (::fork() == 0) {
      ::close(listener);
      answerEach(fd);
      ::_exit(0);
    }
    ::close(fd);
  }
}

// The descriptors open now, in ascending order (less the one that lists them).
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

ServiceProcess::ServiceProcess() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return;
  }
  port_ = ntohs(address.sin_port);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with this process, however that ends
    ::setpgid(0, 0);
    serve(listener);
  }
  ::close(listener);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string ServiceProcess::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

DescriptorRoom::DescriptorRoom(int room) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The lowest free numbers are handed out first: the new limit is the number below which
  // exactly `room` are free (open descriptors above it stay usable).
  const std::vector<int> open = openDescriptors();
  std::size_t below = 0;
  rlim_t soft = 0;
  for (;; ++soft) {
    while (below < open.size() && static_cast<rlim_t>(open[below]) < soft) ++below;
    if (soft - below == static_cast<rlim_t>(room)) break;
  }
  previous_ = limit.rlim_cur;
  limit.rlim_cur = soft;
  applied_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorRoom::~DescriptorRoom() {
  if (!applied_) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = previous_;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace lumetra::test
