#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "native/linux/kwin_script.h"

namespace lumetra::native {

namespace {

// The script's stand-in for the token (kwin-script/front-window.js).
constexpr std::string_view kTokenMark = "LUMETRA_RUN_TOKEN";

}  // namespace

Result<std::string> newRunToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the system gave no random bytes");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0xf]);
  }
  return token;
}

std::string kwinScriptFor(std::string_view token) {
  std::string text(kwinScriptText());
  if (const auto at = text.find(kTokenMark); at != std::string::npos) text.replace(at, kTokenMark.size(), token);
  return text;
}

}  // namespace lumetra::native
