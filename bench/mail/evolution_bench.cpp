// The mail reader on an Evolution store (the local account, a Maildir kept by libcamel,
// read from its folders.db summaries) whose Inbox holds many messages (by default 100,000):
//   first pass:  7 days back (1,000 messages), the store's summary read cold;
//   steady pass: 300 messages delivered since, read 10 minutes back.
// Each pass runs in a child process of its own so that its peak memory and CPU time are
// its own.
//
//   bench_mail_evolution [--dir PATH] [--messages N] [--runs N]
// With --dir the store is kept there (made when missing) for later runs; otherwise a
// temporary one is made and removed. Making 100,000 messages through libcamel takes a
// while; --messages makes a smaller store.
#include <camel/camel.h>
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

#include "mail/sources.h"

namespace fs = std::filesystem;
using namespace lumetra;
using namespace std::chrono_literals;

namespace {

constexpr int kWeek = 1000, kRecent = 300;

std::string dateText(long long secs) {
  const std::time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string messageText(long long n) {
  std::string m = fmt::format("Message-ID: <{}.in@example.net>\nFrom: =?UTF-8?Q?Sender_N=C2=BA{}?= "
                              "<s{}@example.net>\nTo: me@example.org\nSubject: number {}\nMIME-Version: 1.0\n"
                              "Content-Type: text/plain; charset=UTF-8\n\n",
                              n, n, n, n);
  for (int line = 0; line < 40; ++line) m += std::string(75, 'x') + "\n";
  return m;
}

// Appends messages [first, first + count) received at the times `when` gives.
template <class When>
void append(CamelFolder* folder, long long first, long long count, When when) {
  for (long long n = first; n < first + count; ++n) {
    const std::string text = "Received: from mx.example.net by mail.example.org; " + dateText(when(n)) +
                             "\nDate: " + dateText(when(n)) + "\n" + messageText(n);
    CamelMimeMessage* m = camel_mime_message_new();
    CamelStream* s = camel_stream_mem_new_with_buffer(text.data(), text.size());
    camel_data_wrapper_construct_from_stream_sync(CAMEL_DATA_WRAPPER(m), s, nullptr, nullptr);
    CamelMessageInfo* info = camel_message_info_new(nullptr);
    camel_message_info_set_date_received(info, when(n));
    camel_folder_append_message_sync(folder, m, info, nullptr, nullptr, nullptr);
    g_object_unref(info);
    g_object_unref(s);
    g_object_unref(m);
    if ((n - first) % 10000 == 9999) camel_folder_synchronize_sync(folder, FALSE, nullptr, nullptr);
  }
  camel_folder_synchronize_sync(folder, FALSE, nullptr, nullptr);
}

struct Store {
  CamelSession* session;
  CamelStore* store;
  CamelFolder* inbox;
  explicit Store(const fs::path& home) {
    camel_init(nullptr, FALSE);
    camel_provider_init();
    const fs::path data = home / ".local/share/evolution/mail";
    fs::create_directories(data / "local");
    session = static_cast<CamelSession*>(g_object_new(CAMEL_TYPE_SESSION, "user-data-dir", data.c_str(),
                                                      "user-cache-dir", (home / ".cache/evolution/mail").c_str(),
                                                      "online", FALSE, nullptr));
    store = CAMEL_STORE(camel_session_add_service(session, "local", "maildir", CAMEL_PROVIDER_STORE, nullptr));
    CamelSettings* settings = camel_service_ref_settings(CAMEL_SERVICE(store));
    camel_local_settings_set_path(CAMEL_LOCAL_SETTINGS(settings), (data / "local").c_str());
    g_object_unref(settings);
    inbox = camel_store_get_folder_sync(store, "Inbox", CAMEL_STORE_FOLDER_CREATE, nullptr, nullptr);
  }
  ~Store() {
    g_object_unref(inbox);
    g_object_unref(store);
    g_object_unref(session);
  }
};

struct Run {
  double ms = 0;
  double cpuMs = 0;  // user and system time of the whole child
  long peakKiB = 0;
  std::size_t count = 0;
  bool ok = false;
};

Run readInChild(const fs::path& home, SysTime since) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    MailSourcesOptions options;
    options.home = MailHome::under(home);
    options.only = "evolution";
    options.perMailbox = 1u << 30;
    const auto start = std::chrono::steady_clock::now();
    auto read = clientMailReader(options)({}, since);
    Run r;
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.ok = read.has_value();
    if (read) r.count = read->messages.size();
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run r;
  (void)!::read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.peakKiB = usage.ru_maxrss;
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  r.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  return r;
}

void report(const char* what, const std::vector<Run>& runs, std::size_t want) {
  std::vector<double> times, cpu;
  long peak = 0;
  for (const auto& r : runs) {
    if (!r.ok || r.count != want) {
      std::fprintf(stderr, "%s: read %zu messages (wanted %zu)\n", what, r.count, want);
      std::exit(1);
    }
    times.push_back(r.ms);
    cpu.push_back(r.cpuMs);
    peak = std::max(peak, r.peakKiB);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-28s runs %zu  wall min %.1f / median %.1f / max %.1f ms  CPU median %.1f ms  peak RSS %.1f MB\n",
              what, times.size(), times.front(), times[times.size() / 2], times.back(), cpu[cpu.size() / 2],
              peak / 1024.0);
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
  long long t0 = 0;
  if (std::ifstream in(dir / "bench-t0"); in >> t0) {
    std::printf("Evolution store of %lld messages reused\n", messages);
  } else {
    t0 = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto start = std::chrono::steady_clock::now();
    {
      Store store(dir);
      // Oldest first: the old ones 8 days and more back, the week's 10 minutes apart
      // up to 11 minutes back, then the last 300 a second apart.
      const long long old = messages - kWeek - kRecent;
      append(store.inbox, 0, old, [&](long long n) { return t0 - 8 * 86400LL - (old - n) * 60; });
      append(store.inbox, old, kWeek, [&](long long n) { return t0 - 660 - (old + kWeek - n) * 600; });
      append(store.inbox, old + kWeek, kRecent, [&](long long n) { return t0 - 400 + (n - old - kWeek); });
    }
    std::ofstream(dir / "bench-t0") << t0;
    std::printf("Evolution store of %lld messages made in %.1f s\n", messages,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const SysTime base{std::chrono::seconds(t0)};
  std::vector<Run> first, steady;
  for (int i = 0; i < runs; ++i) first.push_back(readInChild(dir, base - 168h));
  report("first pass, 7 days", first, kWeek + kRecent);
  for (int i = 0; i < runs; ++i) steady.push_back(readInChild(dir, base - 10min));
  report("steady pass, 300 new", steady, kRecent);
  if (temporary) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
