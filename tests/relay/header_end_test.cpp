// Where the header of a request or answer ends, whether it comes whole or in pieces.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "relay/header_reader.h"

using lumetra::relay::headerEnd;

TEST(HeaderEnd, FoundOnceWhereverThePiecesBreak) {
  struct Case {
    const char* what;
    std::string data;
    std::size_t want;  // 0: the header hasn't all come
  };
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  const Case cases[] = {
      {"alone", head + "\r\n", head.size() + 2},
      {"with the body after it", head + "\r\nbody\r\n\r\n", head.size() + 2},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\nrest", 24},
      {"a bare line feed after a full line", head + "\n", head.size() + 1},
      {"carriage return, line feed, line feed", "GET / HTTP/1.1\r\n\n", 17},
      {"empty", "\r\n\r\n", 4},
      {"empty, bare", "\n\n", 2},
      {"no empty line yet", head, 0},
      {"a carriage return short", head + "\r", 0},
      {"a line feed then a full line ending", "GET / HTTP/1.1\n\r\n", 0},
      {"carriage returns without line feeds", "GET / HTTP/1.1\r\r\r\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t from = 0;
    EXPECT_EQ(headerEnd(c.data, from), c.want);
    // In two pieces split anywhere, then in pieces of one byte each, the next look
    // starting where the last one left off.
    for (std::size_t split = 0; split <= c.data.size(); ++split) {
      std::size_t resume = 0;
      std::size_t first = headerEnd(std::string_view(c.data).substr(0, split), resume);
      if (first != 0) {
        EXPECT_EQ(first, c.want) << "split at " << split;
        continue;
      }
      EXPECT_LE(resume, split);
      EXPECT_EQ(headerEnd(c.data, resume), c.want) << "split at " << split;
    }
    std::size_t resume = 0;
    std::size_t got = 0;
    for (std::size_t size = 1; size <= c.data.size() && got == 0; ++size) {
      got = headerEnd(std::string_view(c.data).substr(0, size), resume);
    }
    EXPECT_EQ(got, c.want) << "byte by byte";
  }
}
