#include "core/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.h"

namespace lumetra {

std::optional<std::string> urlOrigin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  const std::string scheme = asciiLower(u->scheme());
  std::string port(u->port());
  if (port.empty()) {
    if (scheme == "http") port = "80";
    if (scheme == "https") port = "443";
  }
  return scheme + "://" + asciiLower(u->encoded_host()) + ":" + port;
}

bool isLoopbackUrl(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return false;
  std::string_view host = u->encoded_host();
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

std::string redactedUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  boost::urls::url u(*parsed);
  u.set_password("***");
  return std::string(u.buffer());
}

}  // namespace lumetra
