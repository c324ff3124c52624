#pragma once
// The mail reader of Linux: the mail of every client found on this computer, read where
// each keeps it: Thunderbird (its profiles' mbox or Maildir folders), Evolution (its
// folder summaries), KMail (its local Maildir folders) and a Maildir ($MAILDIR or
// ~/Maildir, as mutt, mbsync and offlineimap keep it). Headers and summaries only:
// nothing of a body is read, nothing of a client's is written, nothing is fetched.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mail/message.h"

namespace lumetra {

// The environment variable that limits which clients are read: their names separated by
// commas ("thunderbird,kmail"); unset or empty, every client is read.
inline constexpr const char* kMailSourcesVariable = "LUMETRA_MAIL_SOURCES";

// The folders the clients keep their mail under.
struct MailHome {
  std::filesystem::path home;        // $HOME
  std::filesystem::path dataHome;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path configHome;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path cacheHome;   // $XDG_CACHE_HOME, else ~/.cache
  std::filesystem::path maildir;     // $MAILDIR, else ~/Maildir

  // From the environment; the others under `home` when it is given.
  static MailHome fromEnvironment();
  static MailHome under(const std::filesystem::path& home);
};

struct MailSourcesOptions {
  MailHome home;  // empty `home`: MailHome::fromEnvironment() at each read
  std::chrono::milliseconds limit{120000};
  std::size_t perMailbox = 500;  // per client and direction
  // Which clients to read, as kMailSourcesVariable takes them; empty: that variable.
  std::string only;
  // The folder where what was read of Thunderbird's mbox folders is kept between runs
  // (kMboxStateFile in it), so that a start reads only what was appended since; empty:
  // it is remembered in memory only.
  std::filesystem::path stateDir;
  // Told the size of every read of an mbox folder's bytes (the benchmark counts them).
  std::function<void(std::size_t)> mboxBytesRead;
};

// Reads every client found, in the order above; the read names the clients read, and
// those found that couldn't be read (or not all of their stores), with why. A message
// that two clients or two folders hold (the same Message-ID) is given once in each
// direction. Errors: noMailClientError() when no client's mail is on this computer (it
// says which clients are read and where they were looked for), the time limit, and a
// client's failure when no client could be read.
MailReader clientMailReader(MailSourcesOptions options = {});

}  // namespace lumetra
