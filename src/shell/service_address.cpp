#include "shell/service_address.h"

#include <boost/url/parse.hpp>

namespace lumetra {

Result<> checkAddress(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  // A scheme is the same in any case ("HTTP" is "http").
  const auto scheme = u ? u->scheme_id() : boost::urls::scheme::none;
  if (!u || (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) || !u->has_authority() ||
      u->host().empty())
    return fail("invalid service address \"" + url + "\"", ErrorKind::invalid);
  return {};
}

}  // namespace lumetra
