#pragma once
// One connection from the page, served from its first request to its end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/io.h"
#include "relay/shared.h"

namespace lumetra::relay {

// Serves the page's requests on `client` one after another, each forwarded to the service
// over a connection of kind Stream that the page connection keeps for reuse, until either
// side ends it. `spare`: a socket opened for the first connection to the service. Hands
// the connection's memory back (Shared::connectionEnded) when done.
template <class Stream>
boost::asio::awaitable<void> serveConnection(Shared& relay, boost::asio::ip::tcp::socket client,
                                             boost::asio::ip::tcp::socket spare);

extern template boost::asio::awaitable<void> serveConnection<PlainStream>(Shared&, boost::asio::ip::tcp::socket,
                                                                          boost::asio::ip::tcp::socket);
extern template boost::asio::awaitable<void> serveConnection<TlsStream>(Shared&, boost::asio::ip::tcp::socket,
                                                                        boost::asio::ip::tcp::socket);

}  // namespace lumetra::relay
