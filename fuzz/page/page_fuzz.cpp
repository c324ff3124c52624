// Fuzzes the page's calls to the bound operations, as the window shell hands them over:
// an operation's name and an argument array of any JSON types. Each input is a fresh
// application and a run of calls. The first byte sets the state the calls meet (sign-in,
// a stored token, the version, the calendar and location access, the trust titles need);
// then each line is one call: its first byte picks the operation, the rest is the argument
// value as JSON, or else the page's texts separated by tabs.
//
// The application runs as in the tests: the fake platform, start-up without the
// long-running tasks, both stores in memory, a service address on a loopback port that is
// held closed (every request is refused at once), a home folder of its own for SaveFile,
// and /bin/true as the opener of links and of the settings, so that OpenInBrowser,
// OpenMail, OpenSignInPage, AllowTitles and an update's download run their whole way but
// open nothing outside the process. No operation quits.
//
// Beyond not crashing, the calls must hold: an unknown name and arguments that don't fit
// are refused; every answer dumps as JSON; a saved file lies under the home folder, in no
// hidden folder, and holds what was given; the console stays within its 200 lines of valid
// UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "native/fake/fake_platform.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/credentials.h"
#include "shell/window_shell.h"

#include "../fuzz_check.h"

namespace {

using namespace lumetra;
namespace fs = std::filesystem;

constexpr std::size_t kMostCalls = 16;

// A window that takes every call and shows nothing; events are dumped as the real shell
// dumps them for the page.
class QuietWindow final : public WindowShell {
 public:
  void emit(std::string_view, const Json& payload) override { CHECK(utf8Valid(dumpJson(payload))); }
  void show() override {}
  void setTitle(const std::string&) override {}
  void setSize(int, int) override {}
  void center() override {}
  RecordedFrame frame() const override { return {}; }
  RecordedFrame waitFrame(std::stop_token, std::int32_t) const override { return {}; }
  void setFrame(const Frame&) override {}
  void watchFrame() override {}
  Result<void> setCookie(const std::string&, const std::string&, const std::string&) override { return {}; }
  // The cancel button, as a user who closes every dialog.
  Result<std::string> dialog(std::string_view, const std::string&, const std::string&,
                             const std::vector<std::string>& buttons) override {
    if (buttons.empty()) return fail("closed");
    return buttons.back();
  }
};

// A loopback port bound and never listened on: connecting to it is refused at once, and
// nothing else can take it while the process runs.
std::string closedService() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  socklen_t len = sizeof addr;
  CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

struct Setting {
  fs::path home;
  std::string service;
};

// Set once, before the first application: a home folder of the target's own. It lies in
// memory where the system has such a folder: a save syncs its file to the disk, and on a
// busy disk one sync can outlast the time an input may take.
const Setting& setting() {
  static const Setting s = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "lumetra-page-fuzz-XXXXXX").string();
    CHECK(::mkdtemp(pattern.data()) != nullptr);
    CHECK(::setenv("HOME", pattern.c_str(), 1) == 0);
    std::atexit([] { fs::remove_all(setting().home); });
    return Setting{pattern, closedService()};
  }();
  return s;
}

void emptyHome() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(setting().home, ec)) fs::remove_all(entry.path(), ec);
}

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view takeLine(std::string_view& in) {
  const auto end = in.find('\n');
  const auto line = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return line;
}

// The argument value: the text as JSON, or else its tab-separated parts as texts (made
// valid UTF-8, as the page's own texts always are).
Json argumentsOf(std::string_view text) {
  if (auto j = parseJson(text)) return std::move(*j);
  Json args = Json::array();
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t tab = std::min(text.find('\t', i), text.size());
    args.push_back(utf8Repair(text.substr(i, tab - i)));
    i = tab + 1;
  }
  return args;
}

std::unique_ptr<App> makeApp(std::uint8_t state) {
  constexpr Access kCalendar[] = {Access::off, Access::denied, Access::denied, Access::granted};
  auto platform = std::make_shared<fake::FakePlatform>();
  platform->setCalendarAccess(kCalendar[(state >> 4) & 3]);
  platform->setLocationAccess((state & 0x40) != 0 ? Access::granted : Access::off);
  platform->setTrusted((state & 0x80) != 0);

  AppOptions options;
  options.platform = platform;
  options.service = setting().service;
  options.credentials = memoryCredentialStore();
  options.signin = std::make_shared<SigninStore>(fs::path(), options.credentials);
  if ((state & 0x04) != 0) CHECK(options.signin->save(options.service, "tok", "Ada", "ada@x.org"));
  options.opener = "/bin/true";
  options.settingsOpener = "/bin/true";
  options.version = (state & 0x08) != 0 ? "0.1.0" : "dev";
  options.startTasks = false;
  options.timing.httpTimeout = std::chrono::milliseconds(200);
  options.timing.answerWait = std::chrono::milliseconds(1);
  options.timing.answerLooks = 3;
  options.timing.showFallback = std::chrono::milliseconds(0);
  options.timing.signinRetry = std::chrono::milliseconds(1);
  auto log = std::make_shared<Logger>([](std::string_view) {}, LogLevel::debug);
  return std::make_unique<App>(std::move(options), std::move(log));
}

void checkSaved(const Json& args, const Json& answer) {
  CHECK(answer.is_object());
  CHECK(answer.contains("path") != answer.contains("problem"));
  if (!answer.contains("path")) return;
  const std::string home = setting().home.string();
  const std::string path = answer["path"].get<std::string>();
  CHECK(path.starts_with(home + "/"));
  for (const auto& part : fs::path(path.substr(home.size() + 1))) {
    CHECK(part != "..");
    CHECK(part.string() == "." || !part.string().starts_with("."));
    CHECK(part != "Library");
  }
  CHECK(fs::is_regular_file(fs::symlink_status(path)));
  CHECK(readWhole(path) == args[2].get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const auto state = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);

  static const std::vector<std::string> ops = boundOperations();
  auto app = makeApp(state);
  QuietWindow window;
  app->attachWindow(&window);
  std::stop_source ctx;
  app->startup(ctx.get_token());
  static constexpr const char* kSignin[] = {"", "needed", "waiting", "on"};
  app->update([state](Status& st) {
    st.signin = kSignin[state & 3];
    if (st.signin == "waiting") st.verify = "https://x.example/verify";
  });
  bool saved = false;

  for (std::size_t n = 0; n < kMostCalls && !in.empty(); ++n) {
    std::string_view line = takeLine(in);
    if (line.empty()) continue;
    const std::size_t pick = static_cast<std::uint8_t>(line.front()) % (ops.size() + 1);
    line.remove_prefix(1);
    const std::string op = pick < ops.size() ? ops[pick] : "no such";
    const Json args = argumentsOf(line);
    auto r = callBound(*app, op, args);
    if (pick == ops.size()) {
      CHECK(!r && r.error().text == "no such operation");
      continue;
    }
    if (!r) {
      CHECK(r.error().text.starts_with(op + ": expects ("));
      continue;
    }
    CHECK(utf8Valid(dumpJson(*r)));
    if (op == "SaveFile") {
      saved = true;
      checkSaved(args, *r);
    } else if (op == "OpenMail") {
      CHECK(r->is_boolean());
    } else if (op == "GetStatus" || (op.starts_with("Set") && op != "SetPageTitle") || op == "GetDevice" || op == "ResetWindow") {
      CHECK(r->is_object());
    }
  }

  ctx.request_stop();
  app->joinTasks();
  const auto console = app->GetConsole();
  CHECK(console.size() <= 200);
  for (const Line& l : console) CHECK(utf8Valid(l.text));
  app.reset();
  if (saved) emptyHome();
  return 0;
}
