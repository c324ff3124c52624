// The mail reader on a Thunderbird profile whose INBOX is one large mbox file (by
// default 100,000 messages, about 2 GB):
//   first pass:  7 days back, the file's pages dropped from the cache first: the whole
//                file is scanned once (MB/s);
//   steady pass: 300 messages appended since, read 10 minutes back: only the appended
//                part is read;
//   first pass after a restart: 100 more appended, the file's pages dropped again, and a
//                new process reads 7 days back with what the earlier one kept in its
//                configuration folder: only what was appended is read, the week's
//                messages come from the kept state.
// The first two passes run in one child process (the second needs what the first
// remembered), the third in another; the peak resident memory is reset before each
// pass (/proc/self/clear_refs), so each pass's peak is its own. A pass's bytes read are
// those of the mbox file, counted at the reader's reads.
//
//   bench_mail_mbox [--dir PATH] [--messages N] [--runs N]
// With --dir the profile is kept there (made when missing) for later runs; otherwise a
// temporary one is made and removed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mail/sources.h"

namespace fs = std::filesystem;
using namespace lumetra;
using namespace std::chrono_literals;

namespace {

constexpr int kWeek = 1000;     // of the messages, the newest this many lie within 7 days
constexpr int kAppended = 300;  // appended before the steady pass
constexpr int kWhileOff = 100;  // appended before the first pass after a restart

std::string dateText(long long secs) {
  const std::time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// About 20 KB: Thunderbird's "From " and status lines, 1.5 KB of the usual headers and
// an 18 KB body with lines an mbox escapes.
std::string messageText(long long n, long long secs) {
  std::string m = "From - " + dateText(secs) + "\nX-Mozilla-Status: 0001\nX-Mozilla-Status2: 00000000\n";
  for (int hop = 0; hop < 4; ++hop) {
    m += fmt::format("Received: from relay{}.example.net (relay{}.example.net [192.0.2.{}])\n\tby mx.example.org "
                     "with ESMTPS id {}X{}\n\tfor <me@example.org>; {}\n",
                     hop, hop, hop + 10, n, hop, dateText(secs - hop));
  }
  m += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=sel;\n\tbh=" + std::string(44, 'b') +
       ";\n\tb=" + std::string(340, 's') + "\n";
  m += fmt::format("Message-ID: <{}.in@example.net>\nDate: {}\n", n, dateText(secs));
  m += fmt::format("From: =?UTF-8?Q?Sender_N=C2=BA{}?= <s{}@example.net>\nTo: me@example.org\n", n, n);
  m += fmt::format("Subject: =?UTF-8?B?w4RiZXJzaWNodA==?= number {}\nMIME-Version: 1.0\n"
                   "Content-Type: text/plain; charset=UTF-8\n\n",
                   n);
  for (int line = 0; line < 240; ++line) {
    m += line % 60 == 30 ? ">From the archive, a line an mbox escapes\n" : std::string(75, 'x') + "\n";
  }
  return m + "\n";
}

void appendMessages(const fs::path& box, long long first, long long count, long long t0, bool recent) {
  std::ofstream out(box, std::ios::binary | std::ios::app);
  std::string chunk;
  for (long long k = 0; k < count; ++k) {
    const long long n = first + k;
    // Oldest first, as mail arrives, 10 minutes apart up to `t0`; or `recent`: from `t0`
    // on, a second apart.
    const long long secs = recent ? t0 + k : t0 - (count - k) * 600;
    chunk += messageText(n, secs);
    if (chunk.size() > (8 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
}

fs::path makeProfile(const fs::path& home, long long messages, long long t0) {
  const fs::path root = home / ".thunderbird";
  const fs::path profile = root / "bench.default-release";
  const fs::path dir = profile / "Mail" / "Local Folders";
  fs::create_directories(dir);
  std::ofstream(root / "profiles.ini") << "[Profile0]\nName=bench\nIsRelative=1\nPath=bench.default-release\n"
                                          "Default=1\n";
  std::ofstream(profile / "prefs.js")
      << "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
         "user_pref(\"mail.account.account1.server\", \"server1\");\n"
         "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
         "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
         "user_pref(\"mail.server.server1.type\", \"none\");\n"
         "user_pref(\"mail.server.server1.userName\", \"nobody\");\n";
  const fs::path box = dir / "Inbox";
  fs::remove(box);
  // The old ones 8 days and more back, then the week's.
  appendMessages(box, 0, messages - kWeek, t0 - 8 * 86400LL, false);
  appendMessages(box, messages - kWeek, kWeek, t0 - 60, false);
  return box;
}

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One pass's figures.
struct Pass {
  double ms = 0;
  double cpuMs = 0;  // user and system time: what the machine's load doesn't inflate
  long kiB = 0;
  std::size_t count = 0;
  std::uint64_t bytes = 0;  // of the mbox file
  bool ok = false;
};

struct Run {
  Pass first, steady, restart;
};

// The reader a run of the shell makes, keeping what it read in `config`; `bytes` counts
// what it reads of the mbox file.
MailReader readerOf(const fs::path& home, const fs::path& config, std::uint64_t& bytes) {
  MailSourcesOptions options;
  options.home = MailHome::under(home);
  options.only = "thunderbird";
  options.perMailbox = 1u << 30;  // everything the pass finds, to check the counts
  options.stateDir = config;
  options.mboxBytesRead = [&bytes](std::size_t n) { bytes += n; };
  return clientMailReader(options);
}

Pass measure(const MailReader& read, const std::uint64_t& bytes, SysTime since) {
  Pass p;
  resetPeak();
  const std::uint64_t before = bytes;
  const double cpu = cpuMs();
  const auto start = std::chrono::steady_clock::now();
  auto got = read({}, since);
  p.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  p.cpuMs = cpuMs() - cpu;
  p.kiB = peakKiB();
  p.bytes = bytes - before;
  p.ok = got.has_value();
  if (got) p.count = got->messages.size();
  return p;
}

// Runs `fn` in a child process (a run of the shell of its own) and hands back the Run
// it filled.
template <typename Fn>
Run inChild(Fn fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Run r;
    fn(r);
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run r;
  (void)!::read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

void dropFromCache(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  long long messages = 100000;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--messages" && i + 1 < argc) messages = std::max(2LL * kWeek, std::atoll(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--dir PATH] [--messages N] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  const bool temporary = dir.empty();
  if (temporary) {
    std::string tmpl = (fs::temp_directory_path() / "lumetra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  const long long t0 = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  const auto made = std::chrono::steady_clock::now();
  const fs::path box = makeProfile(dir, messages, t0);
  const double size = static_cast<double>(fs::file_size(box));
  std::printf("Thunderbird INBOX of %lld messages, %.2f GB, made in %.1f s\n", messages, size / 1e9,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

  const fs::path config = dir / "config";
  const SysTime weekBack = SysTime(std::chrono::seconds(t0)) - 168h;
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    if (i > 0) fs::resize_file(box, static_cast<std::uintmax_t>(size));  // the appended part removed
    fs::remove_all(config);
    dropFromCache(box);
    Run r = inChild([&](Run& out) {
      std::uint64_t bytes = 0;
      const MailReader read = readerOf(dir, config, bytes);
      out.first = measure(read, bytes, weekBack);
      // Mail arrives: 300 messages appended.
      appendMessages(box, messages, kAppended, t0 + 60, true);
      out.steady = measure(read, bytes, SysTime(std::chrono::seconds(t0)) - 10min);
    });
    // The shell is off while 100 more arrive, and the machine restarts.
    appendMessages(box, messages + kAppended, kWhileOff, t0 + 60 + kAppended, true);
    dropFromCache(box);
    r.restart = inChild([&](Run& out) {
      std::uint64_t bytes = 0;
      const MailReader read = readerOf(dir, config, bytes);
      out.restart = measure(read, bytes, weekBack);
    }).restart;
    const std::size_t wantRestart = static_cast<std::size_t>(kWeek + kAppended + kWhileOff);
    if (!r.first.ok || !r.steady.ok || !r.restart.ok || r.first.count != static_cast<std::size_t>(kWeek) ||
        r.steady.count != static_cast<std::size_t>(kAppended) || r.restart.count != wantRestart) {
      std::fprintf(stderr, "run %d: read %zu, %zu then %zu messages (wanted %d, %d then %zu)\n", i, r.first.count,
                   r.steady.count, r.restart.count, kWeek, kAppended, wantRestart);
      return 1;
    }
    all.push_back(r);
  }
  auto median = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : all) v.push_back(static_cast<double>(field(r)));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto row = [&](const char* name, Pass Run::*which) {
    const double bytes = median([&](const Run& r) { return (r.*which).bytes; });
    std::printf("%-30s runs %zu  read %8.1f MB (%7.3f %%)  median %8.1f ms  CPU %7.1f ms  peak RSS %.1f MB\n", name,
                all.size(), bytes / 1e6, 100 * bytes / size, median([&](const Run& r) { return (r.*which).ms; }),
                median([&](const Run& r) { return (r.*which).cpuMs; }),
                median([&](const Run& r) { return (r.*which).kiB; }) / 1024);
  };
  std::printf("first pass at %.0f MB/s\n", size / 1e6 / (median([](const Run& r) { return r.first.ms; }) / 1000));
  row("first pass, 7 days, uncached", &Run::first);
  row("steady pass, 300 appended", &Run::steady);
  row("after a restart, 100 more", &Run::restart);
  if (temporary) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
