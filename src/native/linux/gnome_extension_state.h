#pragma once
// What GNOME Shell says of the project's extension (org.gnome.Shell.Extensions
// GetExtensionInfo), and the words for each case where it keeps the extension from
// answering: out of date for this Shell, failed to load, turned off, or a Shell older than
// any form of the extension covers.
#include <gio/gio.h>

#include <string>

namespace lumetra::native {

// The oldest GNOME Shell that a form of the extension is made for.
inline constexpr int kOldestGnomeShell = 43;

struct GnomeExtensionInfo {
  enum class State { unknown, active, off, error, outOfDate };
  State state = State::unknown;  // unknown: the Shell doesn't know the extension
  std::string error;             // with error: the Shell's own words
};

// Reads GetExtensionInfo's reply, `(a{sv})`.
GnomeExtensionInfo readGnomeExtensionInfo(GVariant* reply);

// Why the front window can't be seen, for the console, where the Shell's state of the
// extension says it; empty where it doesn't (active, or unknown to the Shell).
// `shellMajor`: the running Shell's major version, 0 when unknown.
std::string gnomeExtensionAdvice(const GnomeExtensionInfo& info, int shellMajor);
// A Shell older than any form covers; empty for a covered one.
std::string gnomeShellNotCovered(int shellMajor);

}  // namespace lumetra::native
