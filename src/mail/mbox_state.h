#pragma once
// What the scan of the mbox folders knows of each folder, kept in a file of the
// configuration folder between runs, so that a start reads only what was appended to a
// folder since. The file holds who, when and the subject of recent mail: it is written
// with mode 0600 in a 0700 folder. It is read leniently and never trusted: a file that
// isn't this form (or is larger than a settings file may be) gives nothing, a folder
// whose entry doesn't hold together is left out, and what an entry says of its file is
// checked against the file before it is used (MboxFolders::read).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mail/message.h"

namespace lumetra {

// The file's name in the configuration folder.
inline constexpr const char* kMboxStateFile = "mail-folders.json";

// One folder as it was last read.
struct MboxFolderState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;                     // the file's size when it was read
  std::chrono::nanoseconds mtime{};   // and its modification time
  off_t resume = 0;     // where the next read starts: the last message's "From " line met
  bool complete = false;  // read to `size`; else a read stopped short, to go on from `resume`
  bool sent = false;      // read as a sent folder
  SysTime keptAfter{};    // every message dated after this, up to `resume`, is in `messages`
  std::map<off_t, MailMessage> messages;  // by where each starts in the file

  bool operator==(const MboxFolderState&) const = default;
};

// By the folder's path.
using MboxFolderStates = std::map<std::string, MboxFolderState>;

std::string encodeMboxStates(const MboxFolderStates& folders);
// Nothing from a text that isn't this form; a folder whose entry doesn't hold together
// (a type that isn't its own, an offset past the file's end or a message past `resume`)
// is left out.
MboxFolderStates decodeMboxStates(std::string_view text);

// The states in `file`; nothing when it is missing, isn't a regular file (a link isn't
// followed), is larger than 16 MiB or doesn't decode.
MboxFolderStates loadMboxStates(const std::filesystem::path& file);
// Written whole or not at all, mode 0600, its folder made with mode 0700 when missing.
// An encoding larger than what loadMboxStates reads is not written.
Result<> saveMboxStates(const std::filesystem::path& file, const MboxFolderStates& folders);

}  // namespace lumetra
