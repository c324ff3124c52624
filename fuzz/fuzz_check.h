#pragma once
// What every fuzz target asserts with: a rule that must hold names itself and stops the
// run when it doesn't, so the input is kept as a finding.
#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                     \
  do {                                                       \
    if (!(condition)) {                                      \
      std::fprintf(stderr, "rule broken: %s\n", #condition); \
      std::abort();                                          \
    }                                                        \
  } while (false)
