// The relay under many page connections at once, measured from outside: the relay runs as
// a process of its own (relay_bench_server) in front of a service in this process, and
// clients in this process open connections to it while its resident memory, descriptors
// and CPU time are read from /proc.
//
//   relay_load RELAY_SERVER mixed [CONNECTIONS] [SECONDS]
//       a mix held open for SECONDS: 40 % keep-alive pages, 20 % event streams, 20 %
//       websocket echoes, 10 % slow uploads, 10 % clients that vanish mid-upload
//   relay_load RELAY_SERVER bursts [BURSTS]
//       bursts of 600 keep-alive pages and 300 event streams plus 100 clients vanishing
//       mid-upload; memory and descriptors after each burst has closed
//   relay_load RELAY_SERVER limit [FD_LIMIT]
//       the relay started with at most FD_LIMIT descriptors and asked for more connections
//       than that allows: what it serves, its CPU time while new ones wait, and whether the
//       waiting ones are served once others close
//
// The relay serves only the window that holds its key: relay_load hands the program a pipe
// (LUMETRA_RELAY_KEY_FD) through which it learns the key, and every request it makes
// presents it as the window's cookie.
//
// RELAY_SERVER may be bench/relay/shell_relay.sh with LOAD_SHELL naming the shell: the
// same load then goes through the relay inside the running shell, and the figures are the
// whole shell's. LOAD_SMAPS=1 lists the relay's mappings of 64 kB or more resident with
// each memory figure; LOAD_MALLOC_INFO=1 (read by relay_bench_server) adds the allocator's
// figures arena by arena.
//
// Everything talks to 127.0.0.1 only and ends by itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------
// The service: pages, event streams, websocket echo and uploads.

const std::string kPage(1024, 'p');

asio::awaitable<void> serveService(tcp::socket s) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(s, buf, p, kTok);
    if (ec) co_return;
    auto req = p.release();
    if (websocket::is_upgrade(req)) {
      websocket::stream<tcp::socket> ws(std::move(s));
      auto [aec] = co_await ws.async_accept(req, kTok);
      if (aec) co_return;
      beast::flat_buffer msg;
      for (;;) {
        auto [rec, rn] = co_await ws.async_read(msg, kTok);
        if (rec) co_return;
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(msg.data(), kTok);
        if (wec) co_return;
        msg.consume(msg.size());
      }
    }
    if (req.target() == "/events") {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), kTok);
      if (hec) co_return;
      asio::steady_timer tick(s.get_executor());
      for (int i = 0;; ++i) {
        std::string event = "data: " + std::to_string(i) + "\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        std::string chunk = size + event + "\r\n";
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(chunk), kTok);
        if (wec) co_return;
        tick.expires_after(1s);
        co_await tick.async_wait(kTok);
      }
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = req.target() == "/upload" ? std::to_string(req.body().size()) : kPage;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, kTok);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptService(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTok);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serveService(std::move(s)), asio::detached);
  }
}

// ---------------------------------------------------------------------------------------
// The relay's process and what /proc tells of it.

// One line read from `fd` up to its line break (or the end), without it.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct RelayProcess {
  pid_t pid = -1;
  std::string host;    // 127.0.0.1:PORT
  std::string cookie;  // the relay's key, "name=value"

  // Starts the relay in front of `service`, with at most `fdLimit` descriptors when set.
  // The relay prints its page address on its standard output and writes its key to the
  // pipe it is given as descriptor 3; false with `why` when either doesn't come.
  bool start(const std::string& program, const std::string& service, rlim_t fdLimit, std::string& why) {
    int out[2], key[2];
    if (::pipe(out) != 0 || ::pipe(key) != 0) {
      why = "no pipes";
      return false;
    }
    pid = ::fork();
    if (pid == 0) {
      // This process has no other thread yet: the environment may be changed here.
      ::dup2(out[1], 1);
      ::dup2(key[1], 3);
      ::setenv("LUMETRA_RELAY_KEY_FD", "3", 1);
      if (fdLimit) {
        rlimit r{fdLimit, fdLimit};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      for (int fd = 4; fd < 1024; ++fd) ::close(fd);
      ::execl(program.c_str(), program.c_str(), service.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(key[1]);
    const std::string line = readLine(out[0]);
    ::close(out[0]);
    // Written once the relay serves (in the shell: once the window holds it); the pipe's
    // end without it means that none is coming.
    cookie = readLine(key[0]);
    ::close(key[0]);
    if (!line.starts_with("http://")) {
      why = "it printed no page address";
      return false;
    }
    if (cookie.find('=') == std::string::npos) {
      why = "it handed over no key";
      return false;
    }
    host = line.substr(7);
    return true;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  unsigned short port() const { return static_cast<unsigned short>(std::stoi(host.substr(host.rfind(':') + 1))); }

  // A figure of /proc/PID/status in MB ("VmRSS", "RssAnon", "RssFile").
  double statusMb(std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
        return std::stod(line.substr(key.size() + 1)) / 1024.0;
      }
    }
    return 0;
  }
  double rssMb() const { return statusMb("VmRSS"); }
  // Where the resident memory is: the program's own (heap, stacks) and mapped files.
  void printMemory(const char* when) const {
    std::printf("%s: rss %.1f MB = %.1f MB anonymous + %.1f MB files\n", when, rssMb(), statusMb("RssAnon"),
                statusMb("RssFile"));
    std::fflush(stdout);
    if (std::getenv("LOAD_SMAPS")) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
      std::string line, head;
      while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) head = line;
        else if (line.starts_with("Rss:")) {
          double kb = std::stod(line.substr(4));
          if (kb >= 64) std::printf("   %6.0f kB %s\n", kb, head.c_str());
        }
      }
    }
    if (std::getenv("LOAD_SHELL")) return;  // the whole shell has no such report
    ::kill(pid, SIGUSR1);  // the relay tells its allocator's figures on standard error
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int fds() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // User and system CPU time so far, in seconds.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i < stat.size(); ++i) {
      if (stat[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += stat[i];
      }
    }
    // Fields 14 and 15 of the line (utime, stime) are the 12th and 13th after the name.
    double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

// ---------------------------------------------------------------------------------------
// The clients.

struct Tally {
  std::atomic<int> served{0};     // connections that got everything they asked for
  std::atomic<int> failed{0};     // connections that didn't
  std::atomic<int> exchanges{0};  // answers, events and echoes received
  std::atomic<int> vanished{0};   // uploads given up on purpose
  std::atomic<int> ready{0};      // held connections past their first answer or event
  std::mutex mu;
  std::map<std::string, int> why;  // failures by their first error

  void fail(const std::string& kind, const std::string& what) {
    failed.fetch_add(1);
    std::lock_guard lock(mu);
    ++why[kind + ": " + what];
  }
};

struct Load {
  asio::io_context& io;
  tcp::endpoint relay;
  std::string host;
  std::string origin;
  std::string cookie;  // the relay's key, presented on every request as the window does
  Tally& tally;
  Clock::time_point until;  // when the held connections close
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTok);
}

asio::awaitable<bool> connect(Load& l, tcp::socket& s, const char* kind) {
  auto [ec] = co_await s.async_connect(l.relay, kTok);
  if (ec) l.tally.fail(kind, "connect: " + ec.message());
  co_return !ec;
}

// One GET of the page on an open connection; false (and counted) on any fault.
asio::awaitable<bool> getPage(Load& l, tcp::socket& s, beast::flat_buffer& buf) {
  http::request<http::empty_body> req{http::verb::get, "/page", 11};
  req.set(http::field::host, l.host);
  req.set(http::field::cookie, l.cookie);
  auto [wec, wn] = co_await http::async_write(s, req, kTok);
  if (wec) {
    l.tally.fail("keep-alive", "write: " + wec.message());
    co_return false;
  }
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(s, buf, res, kTok);
  if (rec || res.result_int() != 200 || res.body() != kPage) {
    l.tally.fail("keep-alive", rec ? "read: " + rec.message() : "answer " + std::to_string(res.result_int()));
    co_return false;
  }
  l.tally.exchanges.fetch_add(1);
  co_return true;
}

// A keep-alive connection: a page now and then until `until`, or once and then held open
// until `release` when that is given.
asio::awaitable<void> keepAlive(Load& l, std::chrono::milliseconds every, std::atomic<bool>* release) {
  tcp::socket s(l.io);
  bool connected = co_await connect(l, s, "keep-alive");
  if (!connected) co_return;
  beast::flat_buffer buf;
  do {
    bool ok = co_await getPage(l, s, buf);
    if (!ok) co_return;
    if (release) {
      l.tally.ready.fetch_add(1);
      break;
    }
    co_await sleepFor(every);
  } while (Clock::now() < l.until);
  while (release && !release->load()) co_await sleepFor(50ms);
  l.tally.served.fetch_add(1);
}

// An event stream held until `until` (or `release`); it must keep delivering events.
asio::awaitable<void> eventStream(Load& l, std::atomic<bool>* release) {
  tcp::socket s(l.io);
  bool connected = co_await connect(l, s, "stream");
  if (!connected) co_return;
  std::string req = "GET /events HTTP/1.1\r\nHost: " + l.host + "\r\nCookie: " + l.cookie +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kTok);
  if (wec) {
    l.tally.fail("stream", "write: " + wec.message());
    co_return;
  }
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, kTok);
  if (hec || p.get().result_int() != 200) {
    l.tally.fail("stream", hec ? "header: " + hec.message() : "answer " + std::to_string(p.get().result_int()));
    co_return;
  }
  char piece[4096];
  int events = 0;
  auto started = Clock::now();
  while (release ? !release->load() : Clock::now() < l.until) {
    p.get().body().data = piece;
    p.get().body().size = sizeof piece;
    auto [rec, rn] = co_await http::async_read_some(s, buf, p, kTok);
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
      l.tally.fail("stream", "read: " + rec.message());
      co_return;
    }
    std::string_view got(piece, sizeof piece - p.get().body().size);
    const int before = events;
    for (auto at = got.find("\n\n"); at != std::string_view::npos; at = got.find("\n\n", at + 2)) ++events;
    if (before == 0 && events > 0) l.tally.ready.fetch_add(1);
    l.tally.exchanges.fetch_add(1);
  }
  // One event a second: a stream held for n seconds has n of them, give or take one.
  auto held = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  if (events < std::max<long>(1, held - 2)) {
    l.tally.fail("stream", std::to_string(events) + " events in " + std::to_string(held) + " s");
    co_return;
  }
  l.tally.served.fetch_add(1);
}

// A websocket that echoes a message each second until `until`.
asio::awaitable<void> echo(Load& l, int id) {
  websocket::stream<tcp::socket> ws(l.io);
  bool connected = co_await connect(l, ws.next_layer(), "websocket");
  if (!connected) co_return;
  ws.set_option(websocket::stream_base::decorator([origin = l.origin, cookie = l.cookie](websocket::request_type& r) {
    r.set(http::field::origin, origin);
    r.set(http::field::cookie, cookie);
  }));
  auto [hec] = co_await ws.async_handshake(l.host, "/ws", kTok);
  if (hec) {
    l.tally.fail("websocket", "handshake: " + hec.message());
    co_return;
  }
  beast::flat_buffer buf;
  for (int k = 0; Clock::now() < l.until; ++k) {
    std::string text = "echo " + std::to_string(id) + " " + std::to_string(k);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(text), kTok);
    auto [rec, rn] = co_await ws.async_read(buf, kTok);
    if (wec || rec || beast::buffers_to_string(buf.data()) != text) {
      l.tally.fail("websocket", wec ? "write: " + wec.message() : rec ? "read: " + rec.message() : "wrong echo");
      co_return;
    }
    buf.consume(buf.size());
    l.tally.exchanges.fetch_add(1);
    co_await sleepFor(1s);
  }
  co_await ws.async_close(websocket::close_code::normal, kTok);
  l.tally.served.fetch_add(1);
}

// Uploads of 16 KiB, 1 KiB each 200 ms, one after another on one connection until `until`.
asio::awaitable<void> slowUpload(Load& l) {
  tcp::socket s(l.io);
  bool connected = co_await connect(l, s, "upload");
  if (!connected) co_return;
  beast::flat_buffer buf;
  const std::string part(1024, 'u');
  while (Clock::now() < l.until) {
    std::string head = "POST /upload HTTP/1.1\r\nHost: " + l.host + "\r\nOrigin: " + l.origin +
                       "\r\nCookie: " + l.cookie + "\r\nContent-Length: 16384\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), kTok);
    bool ok = !hec;
    for (int i = 0; ok && i < 16; ++i) {
      co_await sleepFor(200ms);
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(part), kTok);
      ok = !wec;
    }
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, kTok);
    if (!ok || rec || res.body() != "16384") {
      l.tally.fail("upload", !ok ? "write failed" : rec ? "read: " + rec.message() : "answer " + res.body());
      co_return;
    }
    l.tally.exchanges.fetch_add(1);
  }
  l.tally.served.fetch_add(1);
}

// Starts an upload of 1 MiB, sends a part of it and vanishes (a reset), again and again
// until `until`; once when `once`.
asio::awaitable<void> vanish(Load& l, bool once) {
  do {
    tcp::socket s(l.io);
    bool connected = co_await connect(l, s, "vanishing");
    if (!connected) co_return;
    std::string head = "POST /upload HTTP/1.1\r\nHost: " + l.host + "\r\nOrigin: " + l.origin +
                       "\r\nCookie: " + l.cookie + "\r\nContent-Length: 1048576\r\n\r\n" +
                       std::string(8192, 'v');
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), kTok);
    co_await sleepFor(300ms);
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    l.tally.vanished.fetch_add(1);
    if (!wec) co_await sleepFor(700ms);
  } while (!once && Clock::now() < l.until);
}

// ---------------------------------------------------------------------------------------

struct Sample {
  double rss;
  int fds;
  double cpu;
};

Sample sample(const RelayProcess& r) { return {r.rssMb(), r.fds(), r.cpuSeconds()}; }

void printWhy(Tally& t) {
  std::lock_guard lock(t.mu);
  for (auto& [what, n] : t.why) std::printf("  failed %d: %s\n", n, what.c_str());
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int runMixed(Load& l, RelayProcess& relay, int connections, int seconds) {
  Sample before = sample(relay);
  std::printf("before: rss %.1f MB, fds %d\n", before.rss, before.fds);
  relay.printMemory("before");
  l.until = Clock::now() + std::chrono::seconds(seconds);
  const int keep = connections * 4 / 10, streams = connections * 2 / 10, sockets = connections * 2 / 10,
            uploads = connections / 10, vanishing = connections - keep - streams - sockets - uploads;
  std::printf("%d keep-alive, %d event streams, %d websockets, %d slow uploads, %d vanishing, for %d s\n", keep,
              streams, sockets, uploads, vanishing, seconds);
  for (int i = 0; i < keep; ++i) asio::co_spawn(l.io, keepAlive(l, 2s, nullptr), asio::detached);
  for (int i = 0; i < streams; ++i) asio::co_spawn(l.io, eventStream(l, nullptr), asio::detached);
  for (int i = 0; i < sockets; ++i) asio::co_spawn(l.io, echo(l, i), asio::detached);
  for (int i = 0; i < uploads; ++i) asio::co_spawn(l.io, slowUpload(l), asio::detached);
  for (int i = 0; i < vanishing; ++i) asio::co_spawn(l.io, vanish(l, false), asio::detached);
  std::jthread clients([&] { l.io.run(); });
  double peakRss = 0;
  int peakFds = 0;
  // The peak is looked for every 100 ms: the vanishing clients come and go once a second,
  // all in step, and a figure taken every 5 s alone would catch them in one phase only.
  for (int t = 5; t <= seconds; t += 5) {
    Sample s{};
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      s = sample(relay);
      peakRss = std::max(peakRss, s.rss);
      peakFds = std::max(peakFds, s.fds);
    }
    std::printf("t=%2ds: rss %.1f MB, fds %d, relay cpu %.0f %%, exchanges %d, failed %d\n", t, s.rss, s.fds,
                100 * (s.cpu - before.cpu) / t, l.tally.exchanges.load(), l.tally.failed.load());
    std::fflush(stdout);
  }
  clients.join();
  bool closed = waitUntil([&] { return relay.fds() <= before.fds; }, 10s);
  std::this_thread::sleep_for(1s);
  Sample after = sample(relay);
  int served = l.tally.served.load(), failed = l.tally.failed.load();
  std::printf("served %d, failed %d, vanished %d (uploads given up), exchanges %d\n", served, failed,
              l.tally.vanished.load(), l.tally.exchanges.load());
  printWhy(l.tally);
  std::printf("peak: rss %.1f MB (%.1f KB per connection), fds %d\n", peakRss,
              (peakRss - before.rss) * 1024 / connections, peakFds);
  std::printf("after: rss %.1f MB (%+.1f %% of before), fds %d%s\n", after.rss,
              100 * (after.rss - before.rss) / before.rss, after.fds, closed ? "" : " (not all closed)");
  relay.printMemory("after");
  return failed == 0 && closed && after.rss <= before.rss * 1.1 ? 0 : 1;
}

int runBursts(Load& l, RelayProcess& relay, int bursts) {
  Sample before = sample(relay);
  std::printf("before: rss %.1f MB, fds %d\n", before.rss, before.fds);
  relay.printMemory("before");
  std::vector<double> after;
  for (int b = 1; b <= bursts; ++b) {
    std::atomic<bool> release{false};
    int servedBefore = l.tally.served.load();
    l.until = Clock::now() + 60s;
    auto started = Clock::now();
    for (int i = 0; i < 600; ++i) asio::co_spawn(l.io, keepAlive(l, 0ms, &release), asio::detached);
    for (int i = 0; i < 300; ++i) asio::co_spawn(l.io, eventStream(l, &release), asio::detached);
    for (int i = 0; i < 100; ++i) asio::co_spawn(l.io, vanish(l, true), asio::detached);
    l.io.restart();
    std::jthread clients([&] { l.io.run(); });
    // Every page answered and every stream's first event in: the burst is being served.
    bool up = waitUntil([&] { return l.tally.ready.load() >= b * 900 || l.tally.failed.load() > 0; }, 30s);
    double took = std::chrono::duration<double>(Clock::now() - started).count();
    Sample during = sample(relay);
    release = true;
    clients.join();
    bool closed = waitUntil([&] { return relay.fds() <= before.fds; }, 10s);
    std::this_thread::sleep_for(1s);
    Sample s = sample(relay);
    after.push_back(s.rss);
    std::printf("burst %d: %d served in %.2f s%s, failed %d; during: rss %.1f MB, fds %d; after: rss %.1f MB, fds %d%s\n",
                b, l.tally.served.load() - servedBefore, took, up ? "" : " (not all)", l.tally.failed.load(),
                during.rss, during.fds, s.rss, s.fds, closed ? "" : " (not all closed)");
    std::fflush(stdout);
    relay.printMemory("after");
  }
  printWhy(l.tally);
  double growth = after.back() - after.front();
  std::printf("growth from the first burst to the last: %+.1f MB\n", growth);
  return l.tally.failed.load() == 0 && after.back() <= before.rss * 1.1 ? 0 : 1;
}

int runLimit(Load& l, RelayProcess& relay, int fdLimit) {
  Sample before = sample(relay);
  // Each page connection takes two descriptors (the page's and the service's).
  const int fit = (fdLimit - before.fds) / 2;
  const int asked = fit + 100;
  std::printf("limit %d descriptors, %d in use: room for about %d connections; asking for %d\n", fdLimit, before.fds,
              fit, asked);
  std::atomic<bool> release{false};
  l.until = Clock::now() + 120s;
  for (int i = 0; i < asked; ++i) asio::co_spawn(l.io, keepAlive(l, 0ms, &release), asio::detached);
  std::jthread clients([&] { l.io.run(); });
  waitUntil([&] { return l.tally.exchanges.load() + l.tally.failed.load() >= fit - 2; }, 30s);
  std::this_thread::sleep_for(2s);
  Sample at = sample(relay);
  const int answered = l.tally.exchanges.load();
  std::this_thread::sleep_for(5s);
  Sample later = sample(relay);
  std::printf("at the limit: %d answered, %d failed, %d waiting; fds %d; relay cpu over 5 s: %.2f s (%.0f %%)\n",
              answered, l.tally.failed.load(), asked - answered - l.tally.failed.load(), later.fds,
              later.cpu - at.cpu, 100 * (later.cpu - at.cpu) / 5);
  printWhy(l.tally);
  // Those answered keep their connection open; let them go and the rest must be served.
  release = true;
  bool recovered = waitUntil([&] { return l.tally.exchanges.load() + l.tally.failed.load() >= asked; }, 30s);
  clients.join();
  bool closed = waitUntil([&] { return relay.fds() <= before.fds; }, 10s);
  std::printf("after they closed: %d answered in all, %d failed%s; fds %d%s\n", l.tally.exchanges.load(),
              l.tally.failed.load(), recovered ? "" : " (some never served)", relay.fds(),
              closed ? "" : " (not all closed)");
  return recovered && closed && (later.cpu - at.cpu) < 0.5 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RELAY_SERVER mixed|bursts|limit [N] [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1], mode = argv[2];
  const int n = argc > 3 ? std::atoi(argv[3]) : 0;
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context serviceIo(1);
  tcp::acceptor acceptor(serviceIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  const std::string service = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  RelayProcess relay;
  const rlim_t limit = mode == "limit" ? static_cast<rlim_t>(n ? n : 256) : 0;
  std::string why;
  if (!relay.start(program, service, limit, why)) {
    std::fprintf(stderr, "relay_load: the relay didn't start: %s\n", why.c_str());
    relay.stop();
    return 1;
  }
  asio::co_spawn(serviceIo, acceptService(acceptor), asio::detached);
  std::jthread serviceThread([&] { serviceIo.run(); });

  asio::io_context clientIo(1);
  Tally tally;
  Load load{clientIo, tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()), relay.host,
            "http://" + relay.host, relay.cookie, tally, Clock::now()};
  // One page through the relay first: what the relay makes once (its resolver's thread
  // and descriptors) is then part of the "before" figures.
  for (int i = 0; i < 4; ++i) {  // a connection on each of the relay's threads
    tcp::socket warm(clientIo);
    warm.connect(load.relay);
    http::request<http::empty_body> req{http::verb::get, "/page", 11};
    req.set(http::field::host, load.host);
    req.set(http::field::cookie, load.cookie);
    req.keep_alive(false);
    http::write(warm, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(warm, buf, res);
    if (res.result_int() != 200) {
      std::fprintf(stderr, "relay_load: the relay answered its first page with %d %s\n", res.result_int(),
                   res.body().c_str());
      relay.stop();
      serviceIo.stop();
      return 1;
    }
  }
  std::this_thread::sleep_for(500ms);
  int rc = 2;
  if (mode == "mixed") {
    rc = runMixed(load, relay, n ? n : 1000, argc > 4 ? std::atoi(argv[4]) : 60);
  } else if (mode == "bursts") {
    rc = runBursts(load, relay, n ? n : 5);
  } else if (mode == "limit") {
    rc = runLimit(load, relay, static_cast<int>(limit));
  } else {
    std::fprintf(stderr, "relay_load: unknown mode %s\n", mode.c_str());
  }
  relay.stop();
  serviceIo.stop();
  return rc;
}
