#include "core/parent_pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace lumetra;

namespace {

constexpr const char* kVariable = "LUMETRA_TEST_PARENT_PIPE_FD";

// A value of the variable that names no pipe to write to: refused, nothing taken, and the
// variable gone all the same.
struct Refused {
  const char* value;
  const char* why;

  friend void PrintTo(const Refused& r, std::ostream* out) { *out << '"' << r.value << '"'; }
};

class ParentPipeRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParentPipeRefuses, TheValue) {
  ::setenv(kVariable, GetParam().value, 1);
  auto pipe = takeParentPipe(kVariable);
  EXPECT_EQ(std::getenv(kVariable), nullptr);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text, std::string(kVariable) + " " + GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParentPipeRefuses,
    ::testing::Values(Refused{"x", "isn't a descriptor's number"}, Refused{"3x", "isn't a descriptor's number"},
                      Refused{"-3", "isn't a descriptor's number"},
                      Refused{"99999999999", "isn't a descriptor's number"},
                      // Even when standard output is a pipe, the line never goes there.
                      Refused{"1", "names standard input, output or error"},
                      Refused{"2", "names standard input, output or error"},
                      Refused{"1000000", "names no open descriptor"}));

TEST(ParentPipe, NoVariableIsNoPipe) {
  ::unsetenv(kVariable);
  auto pipe = takeParentPipe(kVariable);
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(*pipe);
  EXPECT_TRUE(pipe->write("k=v"));
}

// The line arrives once, the pipe is closed after it and no program started meanwhile
// holds it; a parent that has gone makes the write fail, never end the program.
TEST(ParentPipe, WritesOnceAndSurvivesAParentThatHasGone) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::setenv(kVariable, std::to_string(ends[1]).c_str(), 1);
  auto pipe = takeParentPipe(kVariable);
  ASSERT_TRUE(pipe) << pipe.error().text;
  ASSERT_TRUE(*pipe);
  EXPECT_EQ(::fcntl(ends[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(pipe->write("k=v"));
  EXPECT_TRUE(pipe->write("again"));  // nothing more
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(ends[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0);  // its end: the pipe was closed
  EXPECT_EQ(got, "k=v\n");
  ::close(ends[0]);

  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  ::setenv(kVariable, std::to_string(ends[1]).c_str(), 1);
  auto gone = takeParentPipe(kVariable);
  ASSERT_TRUE(gone) << gone.error().text;
  auto written = gone->write("k=v");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text.find("k=v"), std::string::npos);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the write's SIGPIPE is left for the thread";
}

}  // namespace
