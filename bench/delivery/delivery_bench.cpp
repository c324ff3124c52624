// Delivery throughput and the memory of held moments.
//
//   delivery_bench [moments=10000] [curl-processes=300]
//
// 1. Throughput: `moments` held moments flushed in one pass to a loopback service that
//    accepts each at once; moments/s and the TCP connections the service saw. Beside it,
//    the same bodies posted by the curl program (one process per request, on a sample of
//    `curl-processes`) and by a keep-alive loop of raw libcurl (the ceiling).
// 2. Memory: the resident memory of the process while the delivery loop holds `moments`
//    moments (each with a 300-code-point title and a 1 KiB document), above holding none.
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/utf8.h"
#include "native/fake/fake_platform.h"
#include "shell/app.h"
#include "shell/credentials.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

namespace {

// A window title of exactly 300 code points, some of them outside ASCII. Built in a
// buffer reserved up front and then copied, so that the generator leaves no garbage of
// its own between the moments it makes.
std::string title300(int i) {
  const std::string unit = "Quarterly report – draft " + std::to_string(i) + " — Résumé, notes & figures · ";
  std::string t;
  t.reserve(1024);
  while (utf8CodePoints(t) < 300) t += unit;
  return std::string(utf8FirstCodePoints(t, 300));
}

std::string document1k(int i) {
  std::string d;
  d.reserve(1100);
  d = "file:///home/ada/Documents/projects/" + std::to_string(i) + "/";
  while (d.size() < 1024) d += "chapter-and-section/";
  d.resize(1024);
  return std::string(d);
}

Moment makeMoment(int i) {
  const SysTime begin = SysTime(std::chrono::seconds(1772355600 + i * 60)) + std::chrono::milliseconds(123);
  return Moment{Focus{begin, "Writer", "org.example.writer", title300(i), document1k(i)},
                begin + std::chrono::seconds(60), "Office"};
}

// CPU time of the whole process (every thread: the client's and the service's).
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::unique_ptr<App> makeApp(const std::string& service) {
  AppOptions o;
  o.service = service;
  o.credentials = memoryCredentialStore();
  o.platform = std::make_shared<fake::FakePlatform>();
  auto log = std::make_shared<Logger>([](std::string_view) {}, LogLevel::info);
  return std::make_unique<App>(o, log);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Posts each body with one libcurl handle, keeping the connection alive.
double rawLibcurl(const std::string& url, const std::vector<std::string>& bodies) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // as the shell's client: no 100-continue wait
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& b : bodies) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
    if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "libcurl: a request failed\n");
  }
  const double s = Seconds(std::chrono::steady_clock::now() - t0).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return s;
}

// Posts each body with a new curl process.
double curlProcesses(const std::string& url, const std::vector<std::string>& bodies) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& b : bodies) {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H", "Expect:",
             "--data-binary",
             b.c_str(), url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "curl: a request failed\n");
      break;
    }
  }
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

void throughput(int count, int curlCount) {
  std::printf("== Throughput: %d held moments, one pass, loopback service accepting each at once\n", count);
  test::TestServer server([](const test::Request&) { return test::Reply(201); });
  server.route("/api/app", [](const test::Request&) { return test::Reply(200, R"({"signin":false})"); });
  auto app = makeApp(server.url());
  std::deque<Moment> held;
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    held.push_back(makeMoment(i));
    bodies.push_back(app->delivery().momentBody(held.back()));
  }
  ChildContext stop{std::stop_token()};  // a context of its own, ended by hand
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const std::deque<Moment> left = app->delivery().flush(stop.token(), std::move(held));
  const double s = Seconds(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  std::size_t momentRequests = 0;
  for (const auto& r : server.requests()) momentRequests += r.path() == "/api/moments";
  const std::size_t conns = server.connections();
  std::printf("shell flush:        %8.0f moments/s  (%.3f s, %zu left, %zu moment requests, %zu TCP connection(s))\n",
              count / s, s, left.size(), momentRequests, conns);
  std::printf("                    %8.0f moments per CPU second of client and service together\n", count / cpu);
  stop.cancel();
  app->joinTasks();

  server.clearRecords();
  const double rawCpu0 = cpuSeconds();
  const double raw = rawLibcurl(server.url() + "/api/moments", bodies);
  const double rawCpu = cpuSeconds() - rawCpu0;
  std::printf("raw libcurl loop:   %8.0f moments/s  (%.3f s, %zu TCP connection(s))\n", count / raw, raw,
              server.connections());
  std::printf("                    %8.0f moments per CPU second of client and service together\n", count / rawCpu);

  server.clearRecords();
  const std::vector<std::string> sample(bodies.begin(), bodies.begin() + std::min<int>(curlCount, count));
  const double cli = curlProcesses(server.url() + "/api/moments", sample);
  std::printf("curl per request:   %8.0f moments/s  (%zu requests in %.3f s, %zu TCP connection(s))\n",
              sample.size() / cli, sample.size(), cli, server.connections());
}

void memory(int count) {
  std::printf("== Memory: the delivery loop holding %d moments (300-code-point title, 1 KiB document)\n", count);
  // A port nobody listens on: every attempt is refused at once and the moments stay held.
  std::string closed;
  {
    test::TestServer gone;
    closed = gone.url();
  }
  auto app = makeApp(closed);
  ChildContext stop{std::stop_token()};  // a context of its own, ended by hand
  app->go(stop.token(), [&](std::stop_token c) { app->delivery().deliver(c); });
  // Settle: the first probe, the client's buffers, the thread stacks.
  for (int i = 0; i < 200 && app->GetStatus().online != false; ++i) std::this_thread::sleep_for(5ms);
  malloc_trim(0);
  const long before = residentKiB();
  for (int i = 0; i < count; ++i) app->delivery().outgoing().put(makeMoment(i), stop.token());
  while (app->GetStatus().held < count) std::this_thread::sleep_for(5ms);
  const long after = residentKiB();
  if (static_cast<std::size_t>(count) == Timing{}.holdLimit) {
    // One more than the limit: the oldest goes, with its warning.
    app->delivery().outgoing().put(makeMoment(count), stop.token());
    const std::string warning = "Holding more than 10000 moments; dropping the oldest.";
    auto warned = [&] {
      for (const Line& l : app->GetConsole()) {
        if (l.text == warning) return true;
      }
      return false;
    };
    for (int i = 0; i < 1000 && !warned(); ++i) std::this_thread::sleep_for(5ms);
    std::printf("one more moment:    %s; %lld held\n", warned() ? "warned" : "NO WARNING", app->GetStatus().held);
  }
  std::printf("title: %zu bytes, document: %zu bytes\n", title300(0).size(), document1k(0).size());
  std::printf("resident before:    %8ld KiB\nresident holding:   %8ld KiB\nabove holding none: %8.1f MiB "
              "(%.0f bytes a moment; goal: at most 16 MB)\n",
              before, after, (after - before) / 1024.0, (after - before) * 1024.0 / count);
  stop.cancel();
  app->joinTasks();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int curlCount = argc > 2 ? std::atoi(argv[2]) : 300;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  memory(count);
  throughput(count, curlCount);
  curl_global_cleanup();
  return 0;
}
