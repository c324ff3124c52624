#pragma once
// Window titles longer than a focus record keeps, many with the mark that makes them
// private past the 300th code point: the record is tested whole, then clipped.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::test {

struct LongTitle {
  const char* name;
  std::string title;
  bool sensitive;  // true: title and document are cleared; false: the title is clipped
};

inline void PrintTo(const LongTitle& t, std::ostream* os) { *os << t.name; }

inline std::string repeated(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

inline std::vector<LongTitle> longTitles() {
  return {
      {"private browsing at the end of 400", repeated("a", 384) + "Private Browsing", true},
      {"mark cut in two by the clip", repeated("a", 292) + " Private Browsing", true},
      {"incognito after 350 wide characters", repeated("\xE6\x97\xA5", 350) + " \xE2\x80\x94 Incognito", true},
      {"site name after 5000", repeated("y", 5000) + " pornhub", true},
      {"adult domain after 400", repeated("z", 400) + " example.XXX", true},
      {"plain 400 is clipped", repeated("w", 400), false},
  };
}

}  // namespace lumetra::test
