#pragma once
// Runs a program with arguments and no shell: found on the search path by name, or by
// absolute path; no standard input; standard output and error collected. The program gets
// no other descriptor of ours, and the environment this program was started with: what it
// sets for itself afterwards (setenv) is not passed on.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumetra {

struct ProcessResult {
  int exitStatus = 0;  // the exit code; 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::optional<std::chrono::milliseconds> limit;  // killed and reaped when it runs longer
  bool captureErr = true;
  // Waits for the program's own exit only. A launcher (xdg-open, gtk-launch) hands its
  // standard output and error on to the browser or panel it starts, which may run for
  // hours: its output goes to memory files read once it has exited, which the programs
  // it left running can't write to afterwards. Those programs are never waited for nor
  // ended, not even on a time-out or cancellation, where only the launcher is killed.
  bool untilExit = false;
};

// Errors: the program can't be started (ErrorKind::notFound when it isn't there), the
// time limit ran out (ErrorKind::timeout), the context ended (ErrorKind::cancelled); in
// the last two the child has been killed and reaped. A non-zero exit is not an error here.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::stop_token ctx, const ProcessOptions& options = {});

// The environment the programs this one starts are given ("NAME=value" each, null at the
// end): the one this program was started with, less its own start-up tokens. For a
// launcher of its own (the desktop's link handler) to start programs the same way.
char* const* childEnvironment();

// As runProcess, but a non-zero exit is an error too ("exit status N", with the first
// line of standard error after ": " when there is one).
Result<ProcessResult> runChecked(const std::string& program, const std::vector<std::string>& args,
                                 std::stop_token ctx, const ProcessOptions& options = {});

}  // namespace lumetra
