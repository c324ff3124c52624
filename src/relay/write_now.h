#pragma once
// Writes a message through its serializer at once, with the socket's own non-blocking
// writes, when the connection is plain. An asynchronous write that completes at once
// still hands its result back through the event loop: a turn of it, and with other work
// waiting a call to epoll_wait of its own, for every message. Only what the socket doesn't
// take at once (or every message over TLS) is left to an asynchronous write.
#include <boost/asio/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>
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

}  // namespace lumetra::relay
