// The Maildir reader on a Maildir of 100,000 messages (90,000 in the inbox, 10,000 sent):
//   steady pass: 300 messages newer than the since point (200 received, 100 sent);
//   first pass:  the last 7 days, 1,000 messages (500 received, 500 sent), with the
//                message files' pages dropped from the cache first.
// Each pass runs in a child process of its own so that its peak memory is its own.
//
//   bench_mail_maildir [--dir PATH] [--runs N]
// With --dir the Maildir is kept there (made when missing) for later runs; otherwise a
// temporary one is made and removed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mail/maildir_reader.h"

namespace fs = std::filesystem;
using namespace lumetra;
using namespace std::chrono_literals;

namespace {

constexpr int kInbox = 90000, kSent = 10000;
// Newest first: the first 200 received / 100 sent lie in the last 10 minutes, the first
// 500 / 500 in the last 7 days, the rest are older.
constexpr int kRecentIn = 200, kRecentOut = 100, kWeekIn = 500, kWeekOut = 500;

std::string dateHeader(long long secs) {
  const std::time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// A message of about 1.5 KB of headers (the usual relay lines, a signature header) and a
// 3 KB body that the reader must never read.
std::string messageText(int n, bool sent, long long secs) {
  std::string m;
  for (int hop = 0; hop < 4; ++hop) {
    m += fmt::format("Received: from relay{}.example.net (relay{}.example.net [192.0.2.{}])\n\tby mx.example.org "
                     "with ESMTPS id {}X{}\n\tfor <me@example.org>; {}\n",
                     hop, hop, hop + 10, n, hop, dateHeader(secs - hop));
  }
  m += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=sel;\n\tbh=" + std::string(44, 'b') +
       ";\n\tb=" + std::string(340, 's') + "\n";
  m += fmt::format("Message-ID: <{}.{}@example.net>\n", n, sent ? "out" : "in");
  m += "Date: " + dateHeader(secs) + "\n";
  if (sent) {
    m += fmt::format("From: Me <me@example.org>\nTo: Person {} <p{}@example.net>, other@example.com\n"
                     "Cc: =?UTF-8?Q?J=C3=BCrgen?= <j@example.de>\n",
                     n, n);
  } else {
    m += fmt::format("From: =?UTF-8?Q?Sender_N=C2=BA{}?= <s{}@example.net>\nTo: me@example.org\n", n, n);
  }
  m += fmt::format("Subject: =?UTF-8?B?{}?= number {}\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\n",
                   "w4RiZXJzaWNodA==", n);
  for (int line = 0; line < 40; ++line) m += std::string(75, 'x') + "\n";
  return m;
}

// Message k (0 = newest) of a mailbox: its delivery time.
long long deliverySecs(long long t0, int k, int recent, int week) {
  if (k < recent) return t0 - 1 - k;                         // the last 10 minutes
  if (k < week) return t0 - 3600 - (k - recent) * 600LL;      // within 7 days
  return t0 - 8 * 86400LL - (k - week) * 300LL;              // older
}

void writeMessage(const fs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "can't write %s\n", p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

long long makeMaildir(const fs::path& dir) {
  const long long t0 = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* sub : {"new", "cur", "tmp", ".Sent/new", ".Sent/cur", ".Sent/tmp"}) fs::create_directories(dir / sub);
  for (int k = 0; k < kInbox; ++k) {
    const long long secs = deliverySecs(t0, k, kRecentIn, kWeekIn);
    const bool fresh = k < 50;
    const std::string name = fmt::format("{}.M{}P{}.bench{}", secs, k % 1000000, 1000 + k, fresh ? "" : ":2,S");
    writeMessage(dir / (fresh ? "new" : "cur") / name, messageText(k, false, secs));
  }
  for (int k = 0; k < kSent; ++k) {
    const long long secs = deliverySecs(t0, k, kRecentOut, kWeekOut);
    writeMessage(dir / ".Sent/cur" / fmt::format("{}.M{}P{}.bench:2,S", secs, k, 500000 + k),
                 messageText(k, true, secs));
  }
  std::ofstream(dir / "bench-t0") << t0;
  return t0;
}

void dropFromCache(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct Run {
  double ms = 0;
  long peakKiB = 0;
  std::size_t in = 0, out = 0;
  bool ok = false;
};

// One read in a child process: its time, its peak resident memory and what it read.
Run readInChild(const fs::path& dir, SysTime since) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    MaildirOptions options;
    options.folder = dir;
    const auto start = std::chrono::steady_clock::now();
    auto read = readMaildir({}, since, options);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    Run r;
    r.ms = ms;
    r.ok = read.has_value();
    if (read) {
      for (const auto& m : *read) (m.direction == "in" ? r.in : r.out)++;
    }
    (void)!::write(pipeFds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Run r;
  (void)!::read(pipeFds[0], &r, sizeof r);
  ::close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.peakKiB = usage.ru_maxrss;
  return r;
}

void report(const char* what, const std::vector<Run>& runs, std::size_t wantIn, std::size_t wantOut) {
  std::vector<double> times;
  long peak = 0;
  for (const auto& r : runs) {
    if (!r.ok || r.in != wantIn || r.out != wantOut) {
      std::fprintf(stderr, "%s: read %zu received and %zu sent (wanted %zu and %zu)\n", what, r.in, r.out, wantIn,
                   wantOut);
      std::exit(1);
    }
    times.push_back(r.ms);
    peak = std::max(peak, r.peakKiB);
  }
  std::sort(times.begin(), times.end());
  std::printf("%-34s runs %zu  min %.1f ms  median %.1f ms  max %.1f ms  peak RSS %.1f MB\n", what, times.size(),
              times.front(), times[times.size() / 2], times.back(), peak / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--dir PATH] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  const bool temporary = dir.empty();
  if (temporary) {
    std::string tmpl = (fs::temp_directory_path() / "lumetra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  long long t0 = 0;
  if (std::ifstream in(dir / "bench-t0"); in >> t0) {
    std::printf("Maildir of %d messages reused\n", kInbox + kSent);
  } else {
    const auto start = std::chrono::steady_clock::now();
    t0 = makeMaildir(dir);
    std::printf("Maildir of %d messages made in %.1f s\n", kInbox + kSent,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const SysTime base{std::chrono::seconds(t0)};

  // The first pass after turning Mail on: 7 days back, nothing of the files cached.
  std::vector<Run> cold;
  for (int i = 0; i < runs; ++i) {
    dropFromCache(dir);
    cold.push_back(readInChild(dir, base - 168h));
  }
  report("first pass, 7 days, files uncached", cold, kWeekIn, kWeekOut);
  std::vector<Run> week;
  for (int i = 0; i < runs; ++i) week.push_back(readInChild(dir, base - 168h));
  report("first pass, 7 days, files cached", week, kWeekIn, kWeekOut);
  std::vector<Run> steady;
  for (int i = 0; i < runs; ++i) steady.push_back(readInChild(dir, base - 10min));
  report("steady pass, 300 new of 100,000", steady, kRecentIn, kRecentOut);

  if (temporary) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
