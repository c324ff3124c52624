#include "core/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace lumetra;

TEST(ErrorText, AMessageReadsAsAPhraseAfterAColon) {
  struct Row {
    std::string message, phrase;
  };
  const Row rows[] = {
      {"", ""},
      {"Connection reset by peer", "connection reset by peer"},
      {"SSL connect error", "SSL connect error"},  // an abbreviation keeps its capitals
      {"RFS specific error", "RFS specific error"},
      {"A requested feature was not found", "a requested feature was not found"},
      {"A", "a"},
      {"Couldn't resolve host name.\n", "couldn't resolve host name"},
      {"end of stream", "end of stream"},
      {"  ", ""},
      {"\xC3\x89tat", "\xC3\x89tat"},  // a capital outside ASCII stays
  };
  for (const Row& r : rows) EXPECT_EQ(asPhrase(r.message), r.phrase) << r.message;
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
}
