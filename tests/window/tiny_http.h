#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the window tests: fixed answers by path, one
// request per connection, every request's target recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::test {

class TinyHttp {
 public:
  struct Answer {
    std::string type;
    std::string body;
  };

  explicit TinyHttp(std::map<std::string, Answer> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request targets seen so far, path and query as sent.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string req;
    char buf[4096];
    for (int i = 0; i < 100 && req.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    const std::string path = target.substr(0, target.find('?'));
    std::string status = "200 OK";
    Answer a{"text/plain", "not found"};
    if (auto it = pages_.find(path); it != pages_.end()) a = it->second;
    else status = "404 Not Found";
    const std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + a.type +
                            "\r\nContent-Length: " + std::to_string(a.body.size()) +
                            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + a.body;
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(c, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  std::map<std::string, Answer> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace lumetra::test
