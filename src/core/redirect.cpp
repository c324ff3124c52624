#include "core/redirect.h"

#include "core/url.h"

namespace lumetra {

RedirectStep nextStep(const Hop& hop, int code, const std::optional<std::string>& location, int followed,
                      bool followRedirects) {
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (!followRedirects || !redirect) return {};
  if (!location) return {};  // no Location: the redirect is the answer
  if (followed >= kMaxRedirects) return {.kind = RedirectStep::Kind::tooMany};

  RedirectStep step{.kind = RedirectStep::Kind::follow, .next = hop};
  Hop& next = step.next;
  if (urlOrigin(*location) != urlOrigin(hop.url)) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.headers.remove(name);
  }
  if (code == 301 || code == 302 || code == 303) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.withBody = false;
    next.headers.remove("Content-Type");
    next.headers.remove("Content-Length");
  }
  next.url = *location;
  return step;
}

}  // namespace lumetra
