#pragma once
// What can be done at once, done without the event loop. An asynchronous operation that
// completes at once still hands its result back through the loop: a turn of it, and with
// one connection a call to epoll_wait of its own, each time. So a message's pieces are
// written with the socket's own non-blocking send when the connection is plain, and what
// a buffer already holds of a body is parsed straight from it; only what has to wait (and
// every write over TLS) is left to an asynchronous operation.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <type_traits>

#include "relay/io.h"

namespace lumetra::relay {

// Sends what the socket takes at once of `parts`. True when all of it went or the send
// failed, with the outcome in `ec`; false when the connection isn't plain or some is left,
// with `parts` narrowed to what is left, for the caller's asynchronous write. The socket
// must be non-blocking (Socket::non_blocking).
template <class Stream>
bool writeNow(Stream& stream, std::span<boost::asio::const_buffer>& parts, boost::system::error_code& ec) {
  ec = {};
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    std::size_t sent = stream.write_some(parts, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      sent = 0;
    } else if (ec) {
      return true;
    }
    while (!parts.empty() && sent >= parts.front().size()) {
      sent -= parts.front().size();
      parts = parts.subspan(1);
    }
    if (parts.empty()) return true;
    parts.front() += sent;
  }
  return false;
}

// Puts what `buffer` holds into the parser, as an asynchronous read_some would before it
// reads: true when that moved the parser on, with the outcome in `ec` (need_buffer: the
// body's buffer is full); false when the buffer holds nothing the parser can take yet, and
// the caller reads.
template <class Parser>
bool parseBuffered(boost::beast::flat_buffer& buffer, Parser& parser, boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec != boost::beast::http::error::need_more) return true;
  ec = {};
  return used != 0;
}

}  // namespace lumetra::relay
