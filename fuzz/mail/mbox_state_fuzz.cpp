// Fuzzes the reading of the mbox folders' state file with any bytes as its text. Beyond
// not crashing: every folder read holds together (its place within the file, each message
// before that place, going the folder's way and dated after what the folder keeps), and
// what was read, written again and read back, is what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mbox_state.h"

#include "../fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const lumetra::MboxFolderStates states = lumetra::decodeMboxStates(text);
  for (const auto& [path, f] : states) {
    CHECK(f.size >= 0 && f.resume >= 0 && f.resume <= f.size);
    for (const auto& [at, m] : f.messages) {
      CHECK(at >= 0 && at <= f.resume);
      CHECK(m.at.has_value() && *m.at > f.keptAfter);
      CHECK((m.direction == "out") == f.sent && (m.direction == "in" || m.direction == "out"));
    }
  }
  CHECK(lumetra::decodeMboxStates(lumetra::encodeMboxStates(states)) == states);
  return 0;
}
