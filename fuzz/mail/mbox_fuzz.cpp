// Fuzzes the mbox reader with any bytes as a folder file: the first byte picks the
// header cap, the second where the file is cut for a first pass. Beyond not crashing:
// every message found starts at a "From " line, in the file's order, with a header block
// no longer than the cap; what is read is valid UTF-8 and dated after the since point;
// and a folder read while it was half written, then again once whole, gives what a
// reader that only saw it whole gives.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "mail/mbox.h"

#include "../fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// Never destroyed: the removal at exit runs after the statics are gone.
const fs::path& folder() {
  static const fs::path* p = [] {
    const fs::path dir = fs::temp_directory_path() / ("lumetra-mbox-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::atexit([] { fs::remove_all(folder().parent_path()); });
    return new fs::path(dir / "INBOX");
  }();
  return *p;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::vector<lumetra::MailMessage> readWith(lumetra::MboxFolders& folders, bool sent) {
  std::vector<lumetra::MailMessage> out;
  const lumetra::SysTime since{std::chrono::seconds(1)};
  CHECK(folders.read(folder().string(), sent, since, since, out, {}));
  for (const auto& m : out) {
    CHECK(m.at && *m.at > since);
    CHECK(lumetra::utf8Valid(m.id));
    CHECK(lumetra::utf8Valid(m.subject));
    for (const auto& w : m.with) CHECK(lumetra::utf8Valid(w));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = 8 + std::size_t{data[0]} * 16;
  const std::string_view box(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = box.size() * data[1] / 255;

  const int fd = ::open(folder().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CHECK(fd >= 0);
  CHECK(writeAll(fd, box));
  off_t last = -1;
  CHECK(lumetra::scanMbox(fd, 0, static_cast<off_t>(box.size()), cap, [&](const lumetra::MboxEntry& e) {
    CHECK(e.at > last && e.at < static_cast<off_t>(box.size()));
    CHECK(lumetra::mboxSeparatorAt(fd, e.at));
    CHECK(e.headers.size() <= cap);
    last = e.at;
    return true;
  }));
  ::close(fd);

  for (const bool sent : {false, true}) {
    lumetra::MboxFolders whole;
    whole.headerCap = cap;
    const auto once = readWith(whole, sent);

    // Half written, then finished in place.
    lumetra::MboxFolders growing;
    growing.headerCap = cap;
    const int w = ::open(folder().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    CHECK(w >= 0);
    CHECK(writeAll(w, box.substr(0, cut)));
    readWith(growing, sent);
    CHECK(writeAll(w, box.substr(cut)));
    ::close(w);
    CHECK(readWith(growing, sent) == once);
  }
  return 0;
}
