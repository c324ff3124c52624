// Delivery latency of server-sent events: a service writes one small event at a time and
// the time until the page has read it is measured, through the relay and, for comparison,
// directly. Prints "direct" and "relay" lines with the median, 99th percentile and maximum
// in microseconds. Usage: relay_sse_bench [EVENTS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"

namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) std::exit(1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAll(int fd, const std::string& s) {
  for (std::size_t at = 0; at < s.size();) {
    auto n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    at += static_cast<std::size_t>(n);
  }
}

// Reads until `marker` has come; returns what came.
std::string readUntil(int fd, const std::string& marker, std::string& pending) {
  while (pending.find(marker) == std::string::npos) {
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) std::exit(1);
    pending.append(buf, static_cast<std::size_t>(n));
  }
  auto end = pending.find(marker) + marker.size();
  std::string out = pending.substr(0, end);
  pending.erase(0, end);
  return out;
}

// `cookie` is the relay's key as the window's web view presents it; empty for none.
void measure(const char* name, int listener, unsigned short pagePort, const std::string& host,
             const std::string& cookie, int events) {
  int page = connectLoopback(pagePort);
  const std::string cookieLine = cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
  writeAll(page, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n" + cookieLine + "Accept: text/event-stream\r\n\r\n");
  int service = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string servicePending, pagePending;
  readUntil(service, "\r\n\r\n", servicePending);
  writeAll(service, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  readUntil(page, "\r\n\r\n", pagePending);

  std::vector<double> micros;
  for (int i = 0; i < events + 100; ++i) {
    std::string event = "data: " + std::to_string(i) + "\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    auto start = Clock::now();
    writeAll(service, size + event + "\r\n");
    readUntil(page, "\n\n", pagePending);
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= 100) micros.push_back(took);  // the first hundred warm up
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%s p50_us=%.1f p99_us=%.1f max_us=%.1f\n", name, at(0.5), at(0.99), micros.back());
  ::close(page);
  ::close(service);
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 2000;
  unsigned short servicePort = 0;
  int listener = listenLoopback(servicePort);
  const std::string serviceHost = "127.0.0.1:" + std::to_string(servicePort);

  measure("direct", listener, servicePort, serviceHost, "", events);

  lumetra::RelayOptions options;
  options.service = "http://" + serviceHost;
  auto relay = lumetra::startRelay(std::move(options));
  if (!relay) return 1;
  const std::string page = (*relay)->page();
  const std::string relayHost = page.substr(std::string("http://").size());
  auto relayPort = static_cast<unsigned short>(std::stoi(relayHost.substr(relayHost.rfind(':') + 1)));
  measure("relay", listener, relayPort, relayHost, (*relay)->key().pair(), events);
  ::close(listener);
  return 0;
}
