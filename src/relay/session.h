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
Awaitable<void> serveConnection(Shared& relay, Socket client, Socket spare);

extern template Awaitable<void> serveConnection<PlainStream>(Shared&, Socket, Socket);
extern template Awaitable<void> serveConnection<TlsStream>(Shared&, Socket, Socket);

}  // namespace lumetra::relay
