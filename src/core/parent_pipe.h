#pragma once
// A pipe that the program's parent opened for it and named in an environment variable:
// the program writes one line to it, once, and closes it. It is how a parent that starts
// the program (a benchmark that drives the window's relay from outside) learns a secret
// of this run, the relay's key.
//
// Handing the secret to that parent lends it nothing new: whoever sets a program's
// environment at its start controls that program already (it picks the program, its
// libraries and its arguments). No other process can reach the descriptor: it is the
// parent's own, it is closed across the start of every program this one runs, and the
// variable that names it is removed from the environment once read. The line goes nowhere
// else: never to standard output or error, a log, a command line or a file.
#include <atomic>
#include <string_view>

#include "core/error.h"

namespace lumetra {

class ParentPipe {
 public:
  ParentPipe() = default;  // none: write and close do nothing
  ~ParentPipe();
  ParentPipe(ParentPipe&& other) noexcept : fd_(other.fd_.exchange(-1)) {}
  ParentPipe& operator=(ParentPipe&& other) noexcept;
  ParentPipe(const ParentPipe&) = delete;
  ParentPipe& operator=(const ParentPipe&) = delete;

  explicit operator bool() const { return fd_.load() >= 0; }

  // Writes `line` and a line break in one write and closes the pipe; later calls do
  // nothing. A parent that has closed its end makes it fail, never a SIGPIPE. Errors: the
  // write failed (the text names why, never the line).
  Result<> write(std::string_view line);
  // Closes the pipe without writing, so that a parent waiting for the line sees its end.
  void close();

 private:
  explicit ParentPipe(int fd) : fd_(fd) {}
  friend Result<ParentPipe> takeParentPipe(const char* variable);

  std::atomic<int> fd_{-1};
};

// The pipe whose descriptor's number the environment variable `variable` holds, taken over
// by this process; none when the variable is unset or empty. The variable is removed from
// the environment in every case, so read it at the program's start, before any thread or
// other program. Errors (nothing taken, the descriptor left as it is): the value isn't a
// descriptor's number, it names standard input, output or error, nothing is open under it,
// or what is open isn't a pipe (a regular file, a socket, a terminal) or is its reading
// end. The texts name the variable and the reason, nothing else.
Result<ParentPipe> takeParentPipe(const char* variable);

}  // namespace lumetra
