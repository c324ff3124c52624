#pragma once
// Thunderbird's profiles, as its mail and its calendar are found in them: the homes that
// may hold a profiles.ini (the usual one and the Flatpak and Snap ones), the profiles it
// names and the preferences a profile's prefs.js sets. Only reads.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

// The folders that may hold a profiles.ini under a home folder, in the order read.
std::vector<std::filesystem::path> thunderbirdRoots(const std::filesystem::path& home);

// The profile folders that a profiles.ini names (relative ones under `root`), the
// default profile first: the one an install section names, else the one marked Default.
std::vector<std::filesystem::path> thunderbirdProfiles(std::string_view profilesIni, const std::filesystem::path& root);

// The preferences that a prefs.js sets: user_pref("name", value); strings unescaped,
// numbers and booleans as written.
std::map<std::string, std::string> parsePrefs(std::string_view text);

// A small settings file (profiles.ini, prefs.js) whole; empty when it isn't a regular
// file (a link isn't followed), is larger than 16 MiB or can't be read.
std::string readSettingsFile(const std::filesystem::path& p);

}  // namespace lumetra
