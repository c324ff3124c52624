#include "core/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/eventually.h"

using namespace lumetra;
using namespace std::chrono_literals;

TEST(RunProcess, CollectsOutputAndExitStatusWithoutAShell) {
  auto r = runProcess("sh", {"-c", "echo out; echo err >&2; exit 3"}, {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitStatus, 3);
  // Arguments reach the program as they are: no shell sees them.
  auto echo = runProcess("/bin/echo", {"$HOME; `id`"}, {});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "$HOME; `id`\n");
  // No standard input.
  auto cat = runProcess("cat", {}, {});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "");
}

TEST(RunProcess, MissingProgramAndNonZeroExit) {
  auto missing = runProcess("lumetra-no-such-program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::notFound);
  auto failed = runChecked("sh", {"-c", "echo first >&2; echo second >&2; exit 1"}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "exit status 1: first");
}

TEST(RunProcess, TimeLimitAndCancellationKillTheChild) {
  const auto before = std::chrono::steady_clock::now();
  auto slow = runProcess("sh", {"-c", "sleep 30 & sleep 30"}, {}, {.limit = 100ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  std::stop_source stop;
  std::jthread canceller([&](std::stop_token) {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto cancelled = runProcess("sleep", {"30"}, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(RunProcess, ALauncherIsWaitedForButNotWhatItLeavesRunning) {
  // A launcher that starts a long-lived program sharing its output, as xdg-open starts a
  // browser, and exits. The program writes after the launcher is gone, then leaves a mark.
  const std::string mark = ::testing::TempDir() + "lumetra-launched-" + std::to_string(::getpid());
  std::remove(mark.c_str());
  auto r = runChecked("sh",
                      {"-c", "(sleep 0.2; echo late; echo late >&2; touch '" + mark +
                                 "'; exec sleep 60) & echo $!; echo started >&2; exit 0"},
                      {}, {.untilExit = true});
  ASSERT_TRUE(r) << r.error().text;
  const pid_t launched = std::stoi(r->out);
  EXPECT_EQ(r->err, "started\n");
  EXPECT_EQ(::kill(launched, 0), 0) << "the launched program was ended";
  // Writing to the output it shares with the finished launcher doesn't end it.
  EXPECT_TRUE(lumetra::test::eventually([&] { return std::filesystem::exists(mark); }));
  EXPECT_EQ(::kill(launched, 0), 0);
  ::kill(launched, SIGKILL);
  std::remove(mark.c_str());

  // The launcher's failure still carries the first line it wrote.
  auto failed = runChecked("sh", {"-c", "echo 'no method available' >&2; exit 4"}, {}, {.untilExit = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "exit status 4: no method available");
  // A launcher that hangs is still bounded by the time limit.
  auto slow = runProcess("sleep", {"30"}, {}, {.limit = 100ms, .untilExit = true});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
}

// What a started program must not be handed, whichever way it is run: a descriptor of
// ours beyond 0 to 2 (a listening socket and a pipe, neither of them close-on-exec, as the
// relay's sockets are), or a variable this program set for itself after it started.
struct RunMode {
  const char* name;
  ProcessOptions options;
};

void PrintTo(const RunMode& m, std::ostream* os) { *os << m.name; }

class StartedProgram : public testing::TestWithParam<RunMode> {};

TEST_P(StartedProgram, GetsOnlyTheStandardDescriptorsAndTheEnvironmentWeWereGiven) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::setenv("LUMETRA_TEST_OWN_SETTING", "1", 1), 0);

  // The shell's own descriptors, listed by a program it starts (whose own don't count).
  auto r = runChecked("sh", {"-c", "ls /proc/$$/fd; echo ---; env"}, {}, GetParam().options);
  ::unsetenv("LUMETRA_TEST_OWN_SETTING");
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ::close(listener);
  ASSERT_TRUE(r) << r.error().text;

  std::istringstream lines(r->out);
  std::string line, fds, env;
  while (std::getline(lines, line) && line != "---") fds += line + " ";
  while (std::getline(lines, line)) env += line + "\n";
  EXPECT_EQ(fds, "0 1 2 ");
  EXPECT_EQ(env.find("LUMETRA_TEST_OWN_SETTING="), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos) << "the environment we were given is passed on";
}

INSTANTIATE_TEST_SUITE_P(Modes, StartedProgram,
                         testing::Values(RunMode{"OutputRead", {}}, RunMode{"UntilExit", {.untilExit = true}}),
                         [](const auto& info) { return std::string(info.param.name); });
