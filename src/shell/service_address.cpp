#include "shell/service_address.h"

#include <boost/url/parse.hpp>

namespace lumetra {

Result<> checkAddress(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->has_authority() || u->host().empty())
    return fail("invalid service address \"" + url + "\"", ErrorKind::invalid);
  return {};
}

}  // namespace lumetra
