// Fuzzes the Maildir reader with any bytes as a message file: the file is put into a
// mailbox of its own and read as the sync reads it, header block and all. Beyond not
// crashing, what it reads must be valid UTF-8 and no longer than the limits it keeps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "mail/maildir_reader.h"

#include "../fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// Never destroyed: the removal at exit runs after the statics are gone.
const fs::path& mailbox() {
  static const fs::path* box = [] {
    auto* p = new fs::path(fs::temp_directory_path() / ("lumetra-mail-fuzz-" + std::to_string(::getpid())));
    for (const char* sub : {"new", "cur", "tmp", ".Sent/new", ".Sent/cur", ".Sent/tmp"}) fs::create_directories(*p / sub);
    std::atexit([] { fs::remove_all(mailbox()); });
    return p;
  }();
  return *box;
}

void checkMessage(const lumetra::MailMessage& m) {
  CHECK(lumetra::utf8Valid(m.id));
  CHECK(lumetra::utf8Valid(m.subject));
  for (const auto& w : m.with) CHECK(lumetra::utf8Valid(w));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The same bytes as a received message and as a sent one.
  const fs::path inbox = mailbox() / "new" / "1700000000.M1P1.fuzz";
  const fs::path sent = mailbox() / ".Sent" / "cur" / "1700000000.M2P1.fuzz:2,S";
  for (const auto& p : {inbox, sent}) std::ofstream(p, std::ios::binary).write(in.data(), static_cast<std::streamsize>(in.size()));

  lumetra::MaildirOptions options;
  options.folder = mailbox();
  auto read = lumetra::readMaildir(std::stop_token(), lumetra::SysTime(), options);
  if (read) {
    CHECK(read->size() <= 2);
    for (const auto& m : *read) checkMessage(m);
  }
  auto headers = lumetra::parseMailHeaders(in);
  CHECK(lumetra::utf8Valid(headers.subject));
  CHECK(lumetra::utf8Valid(headers.from));
  CHECK(headers.to.size() <= 1000 && headers.cc.size() <= 1000);
  return 0;
}
