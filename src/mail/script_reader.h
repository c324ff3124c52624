#pragma once
// The Mail reader of macOS: one run of the system's script runner with the built-in
// JavaScript for Automation script per read.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mail/message.h"

namespace lumetra {

struct ScriptReaderOptions {
  std::string program = "/usr/bin/osascript";
  std::chrono::milliseconds limit{120000};  // the process is killed when it runs longer
};

// The script handed to the script runner; its one argument is the since point in
// milliseconds of Unix time.
extern const std::string_view kMailScript;

// Runs the script for the messages dated strictly after `since`. Errors:
// mailClosedError() when Mail isn't running, the Automation refusal, the time limit,
// "couldn't read Mail: ..." and "couldn't read what Mail said: ...".
Result<std::vector<MailMessage>> readMail(std::stop_token ctx, SysTime since, const ScriptReaderOptions& options = {});

// Decodes the script's answer (already trimmed): a JSON array of message objects, keys
// matched without regard to case, "at" an RFC 3339 date-time. The error is the
// decoder's own text.
Result<std::vector<MailMessage>> decodeMailAnswer(std::string_view text);

MailReader scriptMailReader(ScriptReaderOptions options = {});

}  // namespace lumetra
