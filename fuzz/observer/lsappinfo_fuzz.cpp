// Fuzzes the reader of lsappinfo's output: any bytes the tool might print. Beyond not
// crashing, what it reads must hold: a found app has a name or a bundle id, neither
// holds a quote (the patterns stop at one), and a process id is never negative.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "observer/lsappinfo.h"

#include "../fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto info = lumetra::observer::parseInfo(in);
  if (!info) return 0;
  CHECK(!info->name.empty() || !info->bundleId.empty());
  CHECK(info->name.find('"') == std::string_view::npos);
  CHECK(info->bundleId.find('"') == std::string_view::npos);
  CHECK(info->pid >= 0);
  return 0;
}
