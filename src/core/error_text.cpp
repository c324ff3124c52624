#include "core/error_text.h"

#include <system_error>

namespace lumetra {

namespace {

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string asPhrase(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' ')) {
    message.remove_suffix(1);
  }
  std::string text(message);
  if (!text.empty() && isCapital(text[0]) && !(text.size() > 1 && isCapital(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string errnoText(int err) { return asPhrase(std::generic_category().message(err)); }

}  // namespace lumetra
