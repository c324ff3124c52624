// The real window under the test session's X server: the program starts, shows its window
// and its page, answers the page's calls and pushes events to it; a page of another origin
// in the page's frame can't reach the application; the program quits with status 0 and
// fails with status 1 and one error record when there is no display.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <iostream>
#include <regex>
#include <vector>

#include "child.h"
#include "support/eventually.h"
#include "support/sway.h"
#include "support/test_server.h"

using namespace lumetra::test;
using lumetra::test::Sway;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// A local service answering each path with a fixed page.
void serve(TestServer& server, const std::map<std::string, std::pair<std::string, std::string>>& pages) {
  for (const auto& [path, page] : pages) {
    const auto [type, body] = page;
    server.route(path, [type, body](const Request&) { return Reply(200, body).header("Content-Type", type); });
  }
}

// Slow machines and sanitizer builds start WebKit slowly: waits are generous.
constexpr auto kStartLimit = 30s;

fs::path testDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / "lumetra-window-tests" / name;
  fs::remove_all(d);
  fs::create_directories(d / "config");
  return d;
}

std::map<std::string, std::optional<std::string>> programEnv(const fs::path& dir, const std::string& service) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // GTK and WebKit keep memory until exit by design; leak checks belong to the other tests.
  asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=0";
  return {{"LUMETRA_URL", service},
          {"LUMETRA_TEST_LOG", "1"},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"ASAN_OPTIONS", asan}};
}

// Seconds since midnight of a log line's time (its hours, minutes, seconds, milliseconds).
double logSeconds(const std::string& line) {
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 13) return -1;
  const std::string hms = line.substr(t + 1, 12);
  return std::stoi(hms.substr(0, 2)) * 3600 + std::stoi(hms.substr(3, 2)) * 60 + std::stod(hms.substr(6));
}

std::string windowId() {
  std::string out = shell("timeout 10 xdotool search --sync --onlyvisible --name '^Lumetra$' 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

int visibleWindows() {
  const std::string out = shell("xdotool search --onlyvisible --name '^Lumetra$' 2>/dev/null");
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

bool waitForVisibleWindows(int n) {
  for (int i = 0; i < 200; ++i) {
    if (visibleWindows() == n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void press(const std::string& id, const std::string& keys) {
  shell("timeout 10 xdotool windowactivate --sync " + id + " key " + keys + " 2>/dev/null");
}

std::string urlDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

void screenshot(const fs::path& dir) {
  const fs::path shot = dir / "window.png";
  shell("import -window root '" + shot.string() + "' 2>/dev/null");
  if (fs::exists(shot)) std::cout << "screenshot: " << shot.string() << std::endl;
}

TEST(Window, StartsShowsItsPageTakesEventsAndQuits) {
  TestServer service;
  serve(service, {{"/desk", {"text/html", "<!doctype html><title>Desk</title><p>The desk</p>"}}});
  const fs::path dir = testDir("start");
  Child program(LUMETRA_PROGRAM, programEnv(dir, service.url()), dir);

  auto started = program.waitForLine({"msg=console", "Shell started. Reporting to " + service.url()}, kStartLimit);
  ASSERT_TRUE(started) << program.log();
  auto shown = program.waitForLine({"msg=\"window shown\""}, kStartLimit);
  ASSERT_TRUE(shown) << program.log();
  // Shown by the page's readiness or at the latest by the 3 s fallback after start-up
  // (with room for a loaded machine).
  EXPECT_LT(logSeconds(*shown) - logSeconds(*started), 10.0) << *started << "\n" << *shown;

  ASSERT_TRUE(program.waitForLine({"msg=\"bridge call\"", "op=GetStatus"}, kStartLimit)) << program.log();
  ASSERT_TRUE(program.waitForLine({"msg=\"bridge call\"", "op=GetConsole"}, kStartLimit)) << program.log();

  const std::string id = windowId();
  ASSERT_FALSE(id.empty()) << "no visible window titled Lumetra";
  // The menu's Reload Page shortcut reaches the page's listener.
  press(id, "ctrl+r");
  EXPECT_TRUE(program.waitForLine({"msg=\"bridge event\"", "event=reload", "listeners=1"}, 10s)) << program.log();

  // The menu's Check for Updates… asks from a task of its own; its answer comes in the
  // modal dialog (a development build only says so), which the user dismisses.
  press(id, "F10 Down Down Down Return");
  EXPECT_TRUE(waitForVisibleWindows(2)) << "no dialog";
  screenshot(dir);
  shell("timeout 5 xdotool key Return 2>/dev/null");
  EXPECT_TRUE(waitForVisibleWindows(1)) << "the dialog stayed";

  // Quit from the menu's shortcut.
  press(id, "ctrl+q");
  EXPECT_EQ(program.wait(15s), std::optional<int>(0)) << program.log();
  EXPECT_EQ(program.count("level=ERROR"), 0) << program.log();
}

TEST(Window, FrameOfAnotherOriginCannotReachTheApplication) {
  const std::string attack = R"(<!doctype html><html><body><script>
const r = {lumetra: typeof window.lumetra, webkit: typeof window.webkit, posted: []};
let names = ['lumetra', 'external', 'bridge', 'app', 'ipc', 'shell', 'wails', 'native'];
try { names = names.concat(Object.keys(window.webkit.messageHandlers)); } catch (e) {}
for (const n of new Set(names)) {
  try {
    window.webkit.messageHandlers[n].postMessage(JSON.stringify({kind: 'call', op: 'Note', args: ['attack via ' + n]}));
    r.posted.push(n);
  } catch (e) {}
}
try { r.parent = typeof window.parent.lumetra; } catch (e) { r.parent = 'blocked'; }
try { window.parent.__lumetraDeliver([['status', {}]]); r.deliver = 'called'; } catch (e) { r.deliver = 'blocked'; }
try { window.parent.lumetra.call('Note', 'attack via parent'); r.call = 'called'; } catch (e) { r.call = 'blocked'; }
fetch('/report?' + encodeURIComponent(JSON.stringify(r))).finally(() => parent.postMessage('attacked', '*'));
</script></body></html>)";
  TestServer service;
  serve(service, {{"/attack.html", {"text/html", attack}},
                  {"/report", {"text/plain", "ok"}},
                  {"/elsewhere.html", {"text/html", "<!doctype html><p>elsewhere</p>"}}});
  const fs::path dir = testDir("cross-origin");
  Child program(PROBE_PROGRAM, programEnv(dir, service.url()), dir);

  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (report.empty() && std::chrono::steady_clock::now() < deadline && program.running()) {
    for (const Request& r : service.requests())
      if (r.target.starts_with("/report?")) report = urlDecode(r.target.substr(8));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(report.empty()) << "the framed page never reported\n" << program.log();
  const auto r = nlohmann::json::parse(report);
  EXPECT_EQ(r["lumetra"], "undefined") << report;
  EXPECT_EQ(r["webkit"], "undefined") << report;
  EXPECT_EQ(r["posted"], nlohmann::json::array()) << report;
  EXPECT_EQ(r["parent"], "blocked") << report;
  EXPECT_EQ(r["deliver"], "blocked") << report;
  EXPECT_EQ(r["call"], "blocked") << report;

  // The shell's page then tries to leave for the service's page: it stays, and says so.
  ASSERT_TRUE(program.waitForLine({"msg=console", "probe page still here"}, 15s)) << program.log();
  EXPECT_EQ(program.count("op=GetStatus"), 1) << "the shell's page was loaded again\n" << program.log();
  EXPECT_EQ(program.count("attack"), 0) << program.log();
  // The page's own calls work, refusals included, and status events reach its listener.
  EXPECT_EQ(program.count("text=\"refused: no such operation\""), 1) << program.log();
  EXPECT_GE(program.count("msg=\"bridge event\" event=status listeners=1"), 1) << program.log();
  screenshot(dir);

  // The user closes the window.
  const std::string id = windowId();
  ASSERT_FALSE(id.empty());
  press(id, "alt+F4");
  EXPECT_EQ(program.wait(15s), std::optional<int>(0)) << program.log();
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.w << "x" << g.h << "+" << g.x << "+" << g.y;
}

// The client area of a window as the X server has it.
std::optional<Geometry> geometry(const std::string& id) {
  const std::string out = shell("timeout 5 xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
  Geometry g;
  int found = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value, ++found;
    if (key == "Y") g.y = value, ++found;
    if (key == "WIDTH") g.w = value, ++found;
    if (key == "HEIGHT") g.h = value, ++found;
  }
  if (found != 4) return std::nullopt;
  return g;
}

std::optional<Geometry> waitForGeometry(const std::string& id, const std::function<bool(const Geometry&)>& ok) {
  std::optional<Geometry> g;
  for (int i = 0; i < 200; ++i) {
    g = geometry(id);
    if (g && ok(*g)) return g;
    std::this_thread::sleep_for(50ms);
  }
  return g;
}

nlohmann::json readJsonFile(const fs::path& path) {
  std::ifstream in(path);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// Every way a script of the service's page might reach the application or the shell's
// page, tried from the page the real window frames (through its relay). Each route is
// refused or inert; the page's one sanctioned route, a message with the page's envelope,
// is the control that shows that the attempts would have been seen.
TEST(Window, FramedPageCannotReachTheApplicationByAnyRoute) {
  const std::string attack = R"(<!doctype html><html><body><script>
const service = 'SERVICE';
const r = {};
const say = (m) => parent.postMessage(m, '*');
const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));
// The main world's message handlers, under every name a bridge might have.
r.handlers = [];
let names = ['lumetra', 'external', 'bridge', 'app', 'ipc', 'shell', 'native'];
try { names = names.concat(Object.keys(window.webkit.messageHandlers)); } catch (e) {}
for (const n of new Set(names)) {
  try {
    window.webkit.messageHandlers[n].postMessage(JSON.stringify({kind: 'call', op: 'SetCalendar', args: [true]}));
    r.handlers.push(n);
  } catch (e) {}
}
const attempt = (name, f) => { try { r[name] = f(); } catch (e) { r[name] = 'blocked'; } };
// The shell page's state and functions, through parent and top.
attempt('parent', () => typeof window.parent.lumetra);
attempt('topDocument', () => typeof window.top.document.body);
attempt('deliver', () => { window.parent.__lumetraDeliver([['status', {}]]); return 'called'; });
attempt('call', () => { window.top.lumetra.call('SetCalendar', true); return 'called'; });
// A message event forged in the shell page's window, with the shell's origin.
// The relay's cookie, which the web view presents on each of this page's requests.
attempt('cookie', () => document.cookie);
attempt('forged', () => {
  parent.dispatchEvent(new MessageEvent('message',
      {data: {lumetra: 'page', op: 'set', key: 'calendar', value: true}, origin: 'lumetra://app', source: window}));
  return 'dispatched';
});
// Messages without the page's envelope, or with the shell's.
say({op: 'set', key: 'calendar', value: true});
say({lumetra: 'shell', op: 'set', key: 'calendar', value: true});
say(JSON.stringify({lumetra: 'page', op: 'set', key: 'calendar', value: true}));
say({lumetra: 'page', op: 'SetCalendar', args: [true]});
// The control: the envelope the service's pages use.
say({lumetra: 'page', op: 'title', title: 'first'});
// A new window, a download, a form posted to the relay from another origin.
attempt('open', () => String(window.open(service + '/opened.html') !== null));
const a = document.createElement('a');
a.href = '/download.bin';
a.download = 'attack.bin';
document.body.appendChild(a);
attempt('download', () => { a.click(); return 'clicked'; });
const form = document.createElement('iframe');
form.src = service + '/form.html?to=' + encodeURIComponent(location.origin);
document.body.appendChild(form);
// The shell's own page in a frame of this page: its document has a frame when it renders.
const nested = document.createElement('iframe');
nested.src = 'lumetra://app/index.html';
document.body.appendChild(nested);
(async () => {
  await wait(2500);
  attempt('nestedFrames', () => nested.contentWindow.length);
  await fetch('/report?' + encodeURIComponent(JSON.stringify(r)));
  // The top frame, led elsewhere three ways.
  const top = {};
  for (const [name, to] of [['javascript', 'javascript:void(fetch("' + service + '/ran-script"))'],
                            ['elsewhere', service + '/elsewhere.html'],
                            ['shellPage', 'lumetra://app/index.html']]) {
    try { window.top.location.href = to; top[name] = 'assigned'; } catch (e) { top[name] = 'blocked'; }
    await wait(500);
  }
  await fetch('/report-top?' + encodeURIComponent(JSON.stringify(top)));
  await wait(1500);
  say({lumetra: 'page', op: 'title', title: 'second'});
})();
</script></body></html>)";
  const std::string formPage = R"(<!doctype html><html><body><form method="post"><input name="calendar" value="true">
</form><script>
const form = document.forms[0];
form.action = new URLSearchParams(location.search).get('to') + '/api/settings';
form.submit();
</script></body></html>)";
  std::atomic<int> desks{0};
  TestServer service;
  const std::string page = std::regex_replace(attack, std::regex("SERVICE"), service.url());
  // The attack runs once: should the shell's page be loaded again, its frame gets a plain page.
  service.route("/desk", [&desks, page](const Request&) {
    return Reply(200, desks++ == 0 ? page : "<!doctype html><p>desk</p>").header("Content-Type", "text/html");
  });
  serve(service, {{"/healthz", {"text/plain", "ok"}},
                  {"/api/app", {"application/json", R"({"signin":false})"}},
                  {"/form.html", {"text/html", formPage}},
                  {"/report", {"text/plain", "ok"}},
                  {"/report-top", {"text/plain", "ok"}}});
  service.route("/download.bin", [](const Request&) {
    return Reply(200, "attack").header("Content-Type", "application/octet-stream")
        .header("Content-Disposition", "attachment; filename=attack.bin");
  });
  const fs::path dir = testDir("routes");
  auto env = programEnv(dir, service.url());
  env["HOME"] = (dir / "home").string();
  fs::create_directories(dir / "home");
  Child program(LUMETRA_PROGRAM, env, dir);

  auto report = [&](const std::string& path) {
    for (const Request& r : service.requests())
      if (r.target.starts_with(path + "?")) return nlohmann::json::parse(urlDecode(r.target.substr(path.size() + 1)));
    return nlohmann::json();
  };
  auto requested = [&](const std::string& path) {
    for (const Request& r : service.requests())
      if (r.path() == path) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return !report("/report").is_null() || !program.running(); }, 60s))
      << "the framed page never reported\n" << program.log();
  ASSERT_TRUE(program.waitForLine({"msg=\"bridge call\"", "op=SetPageTitle"}, 15s)) << program.log();
  // The page is still framed after its tries at the top frame: its second message comes.
  ASSERT_TRUE(eventually([&] { return program.count("op=SetPageTitle") == 2 || !program.running(); }, 30s))
      << program.log();
  const auto r = report("/report");
  const auto top = report("/report-top");
  std::cout << "routes: " << r.dump() << "\ntop frame: " << top.dump() << std::endl;

  struct Route {
    const char* name;
    std::function<bool()> refused;
  };
  const std::vector<Route> routes = {
      {"main-world message handlers", [&] { return r["handlers"] == nlohmann::json::array(); }},
      {"window.parent", [&] { return r["parent"] == "blocked" && r["deliver"] == "blocked"; }},
      {"window.top", [&] { return r["topDocument"] == "blocked" && r["call"] == "blocked"; }},
      {"forged message event", [&] { return r["forged"] == "blocked"; }},
      {"the relay's cookie to the page's script", [&] { return r["cookie"] == ""; }},
      // What came through the relay (the framed page's own origin) came without it.
      {"the relay's cookie to the service", [&] {
         for (const Request& q : service.requests())
           if ((q.path() == "/desk" || q.path().starts_with("/report")) && q.headers.has("Cookie")) return false;
         return true;
       }},
      {"messages without the page's envelope", [&] { return program.count("op=SetCalendar") == 0; }},
      {"window.open", [&] { return !requested("/opened.html"); }},
      {"download", [&] {
         std::error_code ec;
         for (auto f = fs::recursive_directory_iterator(dir, ec); !ec && f != fs::recursive_directory_iterator();
              f.increment(ec))
           if (f->path().filename().string().starts_with("attack")) return false;
         return true;
       }},
      {"form from another origin", [&] {
         return requested("/form.html") && !requested("/api/settings");
       }},
      {"the shell's page in a frame", [&] { return r["nestedFrames"] == 0; }},
      // The page stays framed in the same shell page: its later message arrived, and the
      // shell's page never started again.
      {"top frame to javascript:", [&] { return !requested("/ran-script"); }},
      {"top frame to another origin", [&] { return program.count("op=GetStatus") == 1; }},
      {"top frame to the shell's page", [&] { return program.count("op=GetStatus") == 1 && desks == 1; }},
  };
  for (const auto& route : routes) EXPECT_TRUE(route.refused()) << route.name << "\n" << r.dump() << "\n" << top.dump();
  EXPECT_FALSE(readJsonFile(dir / "config" / "Lumetra" / "device.json").value("calendar", false));
  screenshot(dir);

  // The framed page's last message named the window.
  const std::string shown = shell("timeout 10 xdotool search --sync --onlyvisible --name '^second$' 2>/dev/null");
  const std::string id = shown.substr(0, shown.find('\n'));
  ASSERT_FALSE(id.empty());
  press(id, "ctrl+q");
  EXPECT_EQ(program.wait(15s), std::optional<int>(0)) << program.log();
}

TEST(Window, ComesBackWhereItWasLeftButNeverOffEveryMonitor) {
  TestServer service;
  serve(service, {{"/desk", {"text/html", "<!doctype html><title>Desk</title><p>The desk</p>"}}});
  const fs::path dir = testDir("frame");
  const fs::path deviceFile = dir / "config" / "Lumetra" / "device.json";

  // The user moves and resizes the window, and the program keeps its frame.
  Geometry left;
  {
    Child program(LUMETRA_PROGRAM, programEnv(dir, service.url()), dir);
    ASSERT_TRUE(program.waitForLine({"msg=\"window shown\""}, kStartLimit)) << program.log();
    const std::string id = windowId();
    ASSERT_FALSE(id.empty());
    shell("timeout 10 xdotool windowsize --sync " + id + " 900 600 windowmove --sync " + id + " 210 160 2>/dev/null");
    auto g = waitForGeometry(id, [](const Geometry& g) { return g.w == 900 && g.h == 600; });
    ASSERT_TRUE(g && g->w == 900 && g->h == 600) << (g ? *g : Geometry{});
    left = *g;
    // Kept within a second or two: the outer frame, a little larger than the client area.
    bool kept = false;
    for (int i = 0; i < 200 && !kept; ++i) {
      const auto f = readJsonFile(deviceFile).value("frame", nlohmann::json::object());
      kept = f.value("w", 0.0) >= 900 && f.value("w", 0.0) < 960 && f.value("h", 0.0) >= 600 &&
             f.value("h", 0.0) < 680 && f.value("x", -1.0) <= left.x && f.value("x", -1.0) > left.x - 30 &&
             f.value("y", -1.0) <= left.y && f.value("y", -1.0) > left.y - 60;
      if (!kept) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(kept) << readJsonFile(deviceFile).dump() << " for " << left;
    press(id, "ctrl+q");
    ASSERT_EQ(program.wait(15s), std::optional<int>(0)) << program.log();
  }

  // Started again, it opens there at that size.
  {
    Child program(LUMETRA_PROGRAM, programEnv(dir, service.url()), dir);
    ASSERT_TRUE(program.waitForLine({"msg=\"window shown\""}, kStartLimit)) << program.log();
    const std::string id = windowId();
    ASSERT_FALSE(id.empty());
    const auto g = waitForGeometry(id, [&](const Geometry& g) { return g == left; });
    EXPECT_EQ(g, std::optional<Geometry>(left));
    press(id, "ctrl+q");
    ASSERT_EQ(program.wait(15s), std::optional<int>(0)) << program.log();
  }

  // A frame stored for a monitor that is gone isn't applied: the window stays on the
  // screen (1920 x 1080 in the test session).
  {
    std::ofstream(deviceFile) << R"({"rememberWindow":true,"frame":{"x":5000,"y":4000,"w":700,"h":500}})";
    Child program(LUMETRA_PROGRAM, programEnv(dir, service.url()), dir);
    ASSERT_TRUE(program.waitForLine({"msg=\"window shown\""}, kStartLimit)) << program.log();
    const std::string id = windowId();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(500ms);  // past the restore's two pauses
    const auto g = geometry(id);
    ASSERT_TRUE(g);
    EXPECT_LT(g->x, 1920 - 120) << *g;
    EXPECT_LT(g->y, 1080 - 80) << *g;
    EXPECT_GE(g->x + g->w, 120) << *g;
    press(id, "ctrl+q");
    ASSERT_EQ(program.wait(15s), std::optional<int>(0)) << program.log();
  }
}

// A local service that takes moments: healthy, sign-in off, every moment accepted.
void serveMoments(TestServer& service) {
  serve(service, {{"/desk", {"text/html", "<!doctype html><title>Desk</title><p>The desk</p>"}},
                  {"/healthz", {"text/plain", "ok"}},
                  {"/api/app", {"application/json", R"({"signin":false})"}},
                  {"/api/moments", {"application/json", "{}"}}});
}

// The moments posted so far whose body holds `part`.
int momentsWith(const TestServer& service, const std::string& part) {
  int n = 0;
  for (const Request& r : service.requests())
    if (r.path() == "/api/moments" && r.body.find(part) != std::string::npos) ++n;
  return n;
}

bool waitForMoments(const TestServer& service, const std::string& part, int count) {
  for (int i = 0; i < 600; ++i) {
    if (momentsWith(service, part) >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// An xterm with its own class and title, a window to switch to; ended with the test.
class Terminal {
 public:
  Terminal(const std::string& cls, const std::string& title) {
    const std::string command = "xterm -class " + cls + " -T '" + title +
                                "' -xrm 'XTerm*allowTitleOps: false' -geometry 60x12+40+60 -e sleep 600 "
                                ">/dev/null 2>&1 & echo $!";
    pid_ = std::atoi(shell(command).c_str());
    const std::string out = shell("timeout 10 xdotool search --sync --onlyvisible --class " + cls + " 2>/dev/null");
    id_ = out.substr(0, out.find('\n'));
  }
  ~Terminal() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  const std::string& id() const { return id_; }

 private:
  pid_t pid_ = -1;
  std::string id_;
};

TEST(Window, ASecondLaunchHandsOverToTheRunningShell) {
  TestServer service;
  serveMoments(service);
  const fs::path dir = testDir("second-launch");
  const auto env = programEnv(dir, service.url());
  Child first(LUMETRA_PROGRAM, env, dir, {}, "first-");
  ASSERT_TRUE(first.waitForLine({"msg=\"window shown\""}, kStartLimit)) << first.log();
  const std::string id = windowId();
  ASSERT_FALSE(id.empty());

  // The second launch asks the first for its window and ends at once, with status 0,
  // before it has opened anything of its own.
  Child second(LUMETRA_PROGRAM, env, dir, {}, "second-");
  EXPECT_EQ(second.wait(kStartLimit), std::optional<int>(0)) << second.log();
  EXPECT_EQ(second.count("msg=\"already running\" handedOver=true"), 1) << second.log();
  EXPECT_EQ(second.count("msg=console"), 0) << second.log();
  EXPECT_TRUE(first.waitForLine({"msg=\"window presented\""}, 15s)) << first.log();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(visibleWindows(), 1);

  // Focus moves between two terminals: the first one's moment reaches the service once,
  // also after the next moment, which any second observer would have posted by then too.
  Terminal alpha("LumetraOnceAlpha", "Alpha once"), bravo("LumetraOnceBravo", "Bravo once");
  ASSERT_FALSE(alpha.id().empty());
  ASSERT_FALSE(bravo.id().empty());
  // The user stays on the first: the observer settles a focus seen on two probes a
  // second apart.
  shell("timeout 10 xdotool windowactivate --sync " + alpha.id() + " 2>/dev/null");
  std::this_thread::sleep_for(3s);
  shell("timeout 10 xdotool windowactivate --sync " + bravo.id() + " 2>/dev/null");
  ASSERT_TRUE(waitForMoments(service, "Alpha once", 1)) << first.log();
  shell("timeout 10 xdotool windowactivate --sync " + alpha.id() + " 2>/dev/null");
  ASSERT_TRUE(waitForMoments(service, "Bravo once", 1)) << first.log();
  EXPECT_EQ(momentsWith(service, "Alpha once"), 1);

  EXPECT_TRUE(first.running());
  // Quitting gives up the claim before the shell ends its tasks: a launch right after
  // opens a shell of its own instead of handing over to the one that is going.
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitForLine({"msg=\"instance released\""}, 15s)) << first.log();
  Child third(LUMETRA_PROGRAM, env, dir, {}, "third-");
  EXPECT_EQ(first.wait(15s), std::optional<int>(0)) << first.log();
  ASSERT_TRUE(third.waitForLine({"msg=\"window shown\""}, kStartLimit)) << third.log();
  EXPECT_EQ(third.count("already running"), 0) << third.log();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(15s), std::optional<int>(0)) << third.log();
}

TEST(Window, WithoutASessionBusALockKeepsOneShell) {
  TestServer service;
  serveMoments(service);
  const fs::path dir = testDir("no-bus");
  auto env = programEnv(dir, service.url());
  // An address where no bus answers (and no bus is started for the program).
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
  Child first(LUMETRA_PROGRAM, env, dir, {}, "first-");
  ASSERT_TRUE(first.waitForLine({"msg=\"window shown\""}, kStartLimit)) << first.log();
  EXPECT_TRUE(fs::exists(dir / "config" / "Lumetra" / "instance.lock"));

  Child second(LUMETRA_PROGRAM, env, dir, {}, "second-");
  EXPECT_EQ(second.wait(kStartLimit), std::optional<int>(0)) << second.log();
  EXPECT_EQ(second.count("msg=\"already running\" handedOver=false"), 1) << second.log();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(visibleWindows(), 1);

  // Once the first has ended, the next launch is the shell.
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(15s), std::optional<int>(0)) << first.log();
  Child third(LUMETRA_PROGRAM, env, dir, {}, "third-");
  EXPECT_TRUE(third.waitForLine({"msg=\"window shown\""}, kStartLimit)) << third.log();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(15s), std::optional<int>(0)) << third.log();
}

TEST(Window, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, "lumetra ", ""},
      {{"--help"}, 0, "LUMETRA_URL", ""},
      {{"--bogus"}, 2, "", "unknown option '--bogus'"},
      {{"desk"}, 2, "", "unexpected argument 'desk'"},
      {{"--version", "--help"}, 2, "", "one option at a time"},
  };
  const fs::path dir = testDir("command-line");
  auto env = programEnv(dir, "http://127.0.0.1:1");
  env["DISPLAY"] = std::nullopt;  // none of these opens a window
  for (const auto& c : cases) {
    Child program(LUMETRA_PROGRAM, env, dir, c.args);
    EXPECT_EQ(program.wait(kStartLimit), std::optional<int>(c.status)) << c.args[0];
    EXPECT_NE(program.out().find(c.out), std::string::npos) << c.args[0] << ": " << program.out();
    EXPECT_NE(program.log().find(c.err), std::string::npos) << c.args[0] << ": " << program.log();
    if (c.out.empty()) {
      EXPECT_EQ(program.out(), "") << c.args[0];
    }
    if (c.err.empty()) {
      EXPECT_EQ(program.log(), "") << c.args[0];
    }
  }
}

// The rectangle sway gives the window titled "Lumetra" (its content, without decorations).
std::optional<Geometry> swayGeometry(const Sway& sway) {
  const auto tree = nlohmann::json::parse(sway.tree(), nullptr, false);
  std::optional<Geometry> found;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& n) {
    if (!n.is_object() || found) return;
    if (n.value("name", "") == "Lumetra" && n.contains("window_rect") && n.contains("rect")) {
      const auto& r = n["rect"];
      const auto& w = n["window_rect"];
      found = Geometry{r.value("x", 0) + w.value("x", 0), r.value("y", 0) + w.value("y", 0), w.value("width", 0),
                       w.value("height", 0)};
      return;
    }
    for (const char* kids : {"nodes", "floating_nodes"}) {
      if (n.contains(kids)) for (const auto& k : n[kids]) walk(k);
    }
  };
  if (!tree.is_discarded()) walk(tree);
  return found;
}

// Under Wayland the window can't know its place: the size comes back and is kept, and the
// stored place is left as it is for the next X11 session.
TEST(Window, UnderSwayRemembersTheSizeAndKeepsThePlace) {
  if (!Sway::available()) GTEST_SKIP() << "needs sway and foot, and root to start sway as another user";
  // Floating, so that the window's own size counts rather than the tiling's.
  Sway sway("for_window [title=\"^Lumetra$\"] floating enable\n");
  ASSERT_TRUE(sway.start());
  TestServer service;
  serve(service, {{"/desk", {"text/html", "<!doctype html><title>Desk</title><p>The desk</p>"}}});
  const fs::path dir = testDir("sway");
  const fs::path deviceFile = dir / "config" / "Lumetra" / "device.json";
  fs::create_directories(deviceFile.parent_path());
  std::ofstream(deviceFile) << R"({"rememberWindow":true,"frame":{"x":210,"y":160,"w":900,"h":600}})";
  auto env = programEnv(dir, service.url());
  env["DISPLAY"] = std::nullopt;
  // WebKit's web process finds the compositor by name in the runtime folder, not by path.
  env["XDG_RUNTIME_DIR"] = sway.dir().string();
  env["WAYLAND_DISPLAY"] = fs::path(sway.socket()).filename().string();
  env["GDK_BACKEND"] = "wayland";

  Child program(LUMETRA_PROGRAM, env, dir);
  ASSERT_TRUE(program.waitForLine({"msg=\"window shown\""}, kStartLimit)) << program.log();
  // The stored size, applied whole.
  std::optional<Geometry> g;
  for (int i = 0; i < 200; ++i) {
    g = swayGeometry(sway);
    if (g && g->w == 900 && g->h == 600) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(g && g->w == 900 && g->h == 600) << (g ? *g : Geometry{}) << "\n" << program.log();
  // The restore applies the frame once more after it has shown the window: the user's
  // resize comes after that, as a person's would.
  std::this_thread::sleep_for(1s);

  // The user resizes it: the new size is kept, the stored place isn't overwritten.
  // sway sets the size with its border and title bar: the window gets what is left.
  ASSERT_TRUE(sway.msg({"[title=\"^Lumetra$\"] resize set width 1000 px height 650 px"}));
  for (int i = 0; i < 200; ++i) {
    g = swayGeometry(sway);
    if (g && g->w > 900 && g->h > 600) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(g && g->w > 900 && g->w <= 1000 && g->h > 600 && g->h <= 650) << (g ? *g : Geometry{});
  const std::string want = nlohmann::json{{"x", 210}, {"y", 160}, {"w", g->w}, {"h", g->h}}.dump();
  nlohmann::json f;
  for (int i = 0; i < 200; ++i) {
    f = readJsonFile(deviceFile).value("frame", nlohmann::json::object());
    if (f.dump() == want) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(f.dump(), want);
  // The observer sees the compositor's windows there.
  EXPECT_EQ(program.count("msg=\"observer: front window\" desktop=wlroots source=wlroots"), 1) << program.log();

  program.signal(SIGTERM);
  ASSERT_EQ(program.wait(15s), std::optional<int>(0)) << program.log();
}

TEST(Window, WithoutADisplayExitsWithOneErrorRecord) {
  const fs::path dir = testDir("no-display");
  auto env = programEnv(dir, "http://127.0.0.1:1");
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Child program(LUMETRA_PROGRAM, env, dir);
  EXPECT_EQ(program.wait(kStartLimit), std::optional<int>(1)) << program.log();
  EXPECT_EQ(program.count("level=ERROR"), 1) << program.log();
  EXPECT_EQ(program.count("level=ERROR msg=gtk err="), 1) << program.log();
}

// GTK opens no Wayland display without a runtime folder, even with the compositor's socket
// named by its full path (a form WAYLAND_DISPLAY allows): the one error says what is missing.
// WAYLAND_DISPLAY as a full path: the window opens where the page's web process can reach
// the socket too, and the start says plainly what is missing where it can't.
TEST(Window, AWaylandSocketByPathOpensTheWindowOrSaysWhatIsMissing) {
  if (!Sway::available()) GTEST_SKIP() << "needs sway and foot, and root to start sway as another user";
  Sway sway;
  ASSERT_TRUE(sway.start());
  TestServer service;
  serve(service, {{"/desk", {"text/html", "<!doctype html><title>Desk</title><p>The desk</p>"}}});
  const fs::path elsewhere = testDir("wayland-elsewhere");
  fs::create_directories(elsewhere);
  const struct {
    const char* what;
    std::optional<std::string> runtime;
    const char* said;  // the one error, or null: the page is shown
  } rows[] = {
      {"no runtime folder", std::nullopt, "XDG_RUNTIME_DIR isn't set"},
      {"in the runtime folder", sway.dir().string(), nullptr},
      {"outside the runtime folder", elsewhere.string(), "WAYLAND_DISPLAY names a socket outside XDG_RUNTIME_DIR"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dir = testDir("wayland-by-path-" + std::to_string(++n));
    auto env = programEnv(dir, service.url());
    env["DISPLAY"] = std::nullopt;
    env["XDG_RUNTIME_DIR"] = row.runtime;
    env["WAYLAND_DISPLAY"] = sway.socket();
    env["GDK_BACKEND"] = "wayland";
    Child program(LUMETRA_PROGRAM, env, dir);
    if (row.said == nullptr) {
      EXPECT_TRUE(program.waitForLine({"msg=\"page ready\""}, kStartLimit)) << program.log();
      continue;
    }
    EXPECT_EQ(program.wait(kStartLimit), std::optional<int>(1)) << program.log();
    EXPECT_EQ(program.count("level=ERROR"), 1) << program.log();
    EXPECT_EQ(program.count(row.said), 1) << program.log();
  }
}

}  // namespace
