// Fuzzes the relay's rules on parsed headers. The input is: a token line, a service
// address line, then a request, and after a NUL byte an answer. Beyond not crashing, the
// rules must hold: nothing that may not pass reaches the service or the page, the service
// gets one Host and at most the relay's own Authorization, and what the relay sends on
// parses again as HTTP.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "core/text.h"
#include "relay/rewrite.h"

#include "../fuzz_check.h"

namespace {

using namespace lumetra;
namespace http = boost::beast::http;

std::string_view takeLine(std::string_view& in) {
  auto end = in.find('\n');
  auto line = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return line;
}

template <bool isRequest>
bool parse(std::string_view bytes, http::message<isRequest, http::empty_body>& out) {
  http::parser<isRequest, http::empty_body> parser;
  parser.header_limit(64 * 1024);
  if constexpr (!isRequest) parser.skip(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return false;
  out = parser.release();
  return true;
}

template <bool isRequest>
std::string serialize(const http::header<isRequest>& header) {
  std::ostringstream out;
  out << header;
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string token(takeLine(in));
  auto target = readRelayTarget(takeLine(in));
  if (!target) target = readRelayTarget("https://service.example:8443/base?k=v");
  CHECK(target.has_value());
  CHECK(target->origin.starts_with("http://") || target->origin.starts_with("https://"));

  const RelayPage page{"http://127.0.0.1:4567", "127.0.0.1:4567", {"lumetra_relay", "k3y"}};
  auto split = in.find('\0');
  std::string_view requestBytes = in.substr(0, split);
  std::string_view answerBytes = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);

  http::request<http::empty_body> request;
  if (!parse(requestBytes, request)) return 0;
  const bool safeMethod = request.method() == http::verb::get || request.method() == http::verb::head;
  const bool websocket = asksWebsocket(request);
  const std::string origin(request[http::field::origin]);
  auto refusal = admitRequest(request, page);
  if (refusal) {
    CHECK(!refusal->text.empty());
    return 0;
  }
  CHECK(presentsKey(request, page.key));
  if (!safeMethod || websocket) CHECK(origin == page.address);

  Forwarded forwarded = rewriteRequest(request, *target, token);
  CHECK(request.target().starts_with("/"));
  // The page's path stays below the service address's own.
  CHECK(request.target().starts_with(target->path));
  {
    std::string_view path = request.target();
    path = path.substr(0, path.find('?')).substr(target->path.size());
    CHECK(path.find("/../") == std::string_view::npos && !path.ends_with("/..") && !path.starts_with("../") &&
          path != "..");
  }
  CHECK(request.count(http::field::host) == 1 && request[http::field::host] == target->hostHeader);
  CHECK(request.count(http::field::authorization) == (forwarded.authorized ? 1u : 0u));
  if (forwarded.authorized) CHECK(request[http::field::authorization] == "Bearer " + token);
  for (auto f : {http::field::cookie, http::field::referer, http::field::forwarded, http::field::keep_alive,
                 http::field::te, http::field::trailer, http::field::transfer_encoding,
                 http::field::proxy_authorization, http::field::proxy_connection}) {
    CHECK(request.count(f) == 0);
  }
  for (const auto& field : request) CHECK(!startsWithNoCase(field.name_string(), "X-Forwarded-"));
  if (!forwarded.upgrade) CHECK(request.count(http::field::connection) == 0 && request.count(http::field::upgrade) == 0);
  if (!origin.empty()) CHECK(request[http::field::origin] == target->origin);

  // What goes to the service parses again, with the same target and Host.
  http::request<http::empty_body> again;
  CHECK(parse(serialize(request.base()), again));
  CHECK(again.target() == request.target());
  CHECK(again[http::field::host] == target->hostHeader);

  http::response<http::empty_body> answer;
  if (!parse(answerBytes, answer)) return 0;
  const bool upgraded = forwarded.upgrade && answer.result_int() == 101;
  rewriteAnswer(answer, *target, page, forwarded, upgraded);
  CHECK(answer.count(http::field::set_cookie) == 0);
  CHECK(answer.count(http::field::x_frame_options) == 0);
  CHECK(answer.count(http::field::transfer_encoding) == 0 && answer.count(http::field::keep_alive) == 0);
  for (const auto& field : answer) {
    if (field.name() == http::field::location) {
      auto value = field.value();
      if (target->origin != page.address) CHECK(!(value.starts_with(target->origin + "/") && value.size() < 60000));
    }
  }
  http::response<http::empty_body> answerAgain;
  CHECK(parse(serialize(answer.base()), answerAgain));
  CHECK(answerAgain.result_int() == answer.result_int());
  return 0;
}
