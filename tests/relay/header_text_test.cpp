// A request's and an answer's header as the relay writes them are, byte for byte, what
// Beast's serializer writes for them; a chunk's size line is its length in hex.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <string>
#include <utility>
#include <vector>

#include "relay/header_text.h"

namespace lumetra::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

template <bool isRequest>
std::string beastHeader(const http::header<isRequest, HeaderFields>& header) {
  http::message<isRequest, http::empty_body, HeaderFields> message(header);
  http::serializer<isRequest, http::empty_body, HeaderFields> sr(message);
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

TEST(AnswerText, IsWhatBeastWrites) {
  struct Case {
    const char* what;
    unsigned status;
    std::string reason;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"a page", 200, "", 11, {{"Content-Type", "text/html"}, {"Content-Length", "1024"}, {"Connection", "keep-alive"}}},
      {"its own reason", 200, "Fine Thanks", 11, {{"Content-Length", "0"}}},
      {"HTTP/1.0, no fields", 404, "", 10, {}},
      {"a status without a standard reason", 599, "", 11, {{"X-A", "1"}}},
      {"an upgrade", 101, "", 11, {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}},
      {"fields of any name, repeated and empty",
       302,
       "",
       11,
       {{"Location", "http://127.0.0.1:4567/desk"}, {"x-custom", "a, b"}, {"X-Custom", "c"}, {"X-Empty", ""}}},
      {"a field longer than the arena's first block", 200, "", 11, {{"Content-Security-Policy", std::string(5000, 'p')}}},
  };
  for (const auto& c : cases) {
    HeaderArena arena;
    http::header<false, HeaderFields> header(arena.allocator());
    header.result(c.status);
    if (!c.reason.empty()) header.reason(c.reason);
    header.version(c.version);
    for (const auto& [name, value] : c.fields) header.insert(name, value);
    HeaderText text(arena.allocator());
    appendAnswerHeader(text, header);
    EXPECT_EQ(std::string(text), beastHeader(header)) << c.what;
  }
}

TEST(RequestText, IsWhatBeastWrites) {
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"a page", "GET", "/desk?view=week", 11, {{"Host", "service.example:8443"}, {"Accept", "text/html"}}},
      {"an upload", "POST", "/base/upload", 11, {{"Host", "s"}, {"Transfer-Encoding", "chunked"}}},
      {"a method Beast doesn't know", "FROB", "/x", 11, {{"Host", "s"}}},
      {"HTTP/1.0, no fields", "HEAD", "/", 10, {}},
      {"a long target and field", "GET", "/" + std::string(3000, 't'), 11, {{"Authorization", std::string(3000, 'a')}}},
  };
  for (const auto& c : cases) {
    HeaderArena arena;
    http::header<true, HeaderFields> header(arena.allocator());
    header.method_string(c.method);
    header.target(c.target);
    header.version(c.version);
    for (const auto& [name, value] : c.fields) header.insert(name, value);
    HeaderText text(arena.allocator());
    appendRequestHeader(text, header);
    EXPECT_EQ(std::string(text), beastHeader(header)) << c.what;
  }
}

TEST(AnswerText, AChunksSizeLineIsItsLengthInHex) {
  const std::pair<std::size_t, const char*> cases[] = {
      {1, "1\r\n"}, {9, "9\r\n"}, {10, "a\r\n"}, {15, "f\r\n"}, {16, "10\r\n"}, {255, "ff\r\n"},
      {4096, "1000\r\n"}, {65536, "10000\r\n"}, {0x7fffffffffffffff, "7fffffffffffffff\r\n"},
  };
  for (const auto& [size, want] : cases) {
    ChunkLineRoom room;
    EXPECT_EQ(chunkLine(size, room), want) << size;
  }
}

}  // namespace
}  // namespace lumetra::relay
