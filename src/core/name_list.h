#pragma once
// A list of names the user gives in one setting, separated by commas ("thunderbird, KMail"):
// each name lower-cased and without spaces, empty ones dropped, in the order given.
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace lumetra {

inline std::vector<std::string> nameList(std::string_view text) {
  std::vector<std::string> out;
  std::string name;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (!name.empty()) out.push_back(asciiLower(name));
      name.clear();
      continue;
    }
    const char c = text[i];
    if (c == ' ' || c == '\t') continue;
    name += c;
  }
  return out;
}

}  // namespace lumetra
