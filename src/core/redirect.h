#pragma once
// What the HTTP client does with an answer: hand it back, or follow its redirect (at most
// kMaxRedirects), a 301, 302 or 303 as a GET without a body, a 307 or 308 as the same
// request, credentials kept for the origin they were meant for. Pure logic, no sockets.
#include <optional>
#include <string>

#include "core/http.h"

namespace lumetra {

// One request of a redirect chain as it goes on the wire.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  bool withBody = false;  // the request's body goes with this hop
};

constexpr int kMaxRedirects = 10;

struct RedirectStep {
  enum class Kind {
    answer,   // the answer is the caller's
    follow,   // send `next`
    tooMany,  // kMaxRedirects followed already: "stopped after 10 redirects"
  };
  Kind kind = Kind::answer;
  Hop next;  // when kind is follow
};

// The step after `hop` was answered with `code`. `location`: the answer's Location
// resolved against hop.url, nullopt when it has none; `followed`: the redirects followed
// before this answer. A 304 is always the answer; 301, 302 and 303 turn the request into
// a GET (a HEAD stays one) without a body; 307 and 308 repeat it. Credentials go only to
// the origin they were meant for.
RedirectStep nextStep(const Hop& hop, int code, const std::optional<std::string>& location, int followed,
                      bool followRedirects);

}  // namespace lumetra
