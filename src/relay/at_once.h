#pragma once
// What can be done at once, done without the event loop. An asynchronous operation that
// completes at once still hands its result back through the loop: a turn of it, and with
// one connection a call to epoll_wait of its own, each time. So a message is written with
// the socket's own non-blocking sends when the connection is plain, and what a buffer
// already holds of a body is parsed straight from it; only what has to wait (and every
// write over TLS) is left to an asynchronous operation.
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <type_traits>

#include "relay/io.h"

namespace lumetra::relay {

// True when the message (or its header) has been written or the write failed, with the
// outcome in `ec` (need_buffer: all of the body given so far went); false when the socket
// would block or the connection isn't plain, and the caller goes on with the asynchronous
// write. The socket must be non-blocking (Socket::non_blocking).
template <class Stream, class Serializer>
bool writeNow(Stream& stream, Serializer& sr, boost::system::error_code& ec) {
  ec = {};
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    boost::beast::http::write(stream, sr, ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return true;
    ec = {};
  }
  return false;
}

template <class Stream, class Serializer>
bool writeHeaderNow(Stream& stream, Serializer& sr, boost::system::error_code& ec) {
  ec = {};
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    boost::beast::http::write_header(stream, sr, ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return true;
    ec = {};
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
