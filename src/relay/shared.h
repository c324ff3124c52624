#pragma once
// What every connection of the relay shares: its options and addresses, the counts of open
// connections and their buffers, the TLS context, and a thread of its own for the work that
// must not run on a thread that serves requests (the signed-out operation, handing memory
// back after a burst).
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "relay/relay.h"
#include "relay/rewrite.h"

namespace lumetra::relay {

// After at least this many page connections were open at once, the allocator's free
// memory is handed back to the system as they close (see Shared::connectionEnded).
inline constexpr std::size_t kTrimAfter = 64;
// A burst is over when no more page connections than this are left: the window's own
// page keeps some open for as long as it is shown (a browser keeps up to six to a host,
// and its event streams beside them).
inline constexpr std::size_t kQuietAtMost = 16;

// When a page connection has ended, with `open` connections left, `peak` the most open at
// once since memory was last handed back and `halved` whether it was handed back once
// since the burst began to close: whether to hand it back now.
enum class TrimStep {
  none,
  halfway,  // the burst is down to half: hand back what its first half freed
  quiet,    // the burst is over: hand back the rest and count anew
};
TrimStep trimStep(std::size_t open, std::size_t peak, bool halved);

struct Shared {
  RelayOptions options;
  RelayTarget target;
  RelayPage page;
  std::atomic<std::size_t> clients{0};
  std::atomic<std::size_t> services{0};
  std::atomic<std::size_t> buffered{0};  // bytes of the connections' buffers
  std::atomic<std::size_t> exchanges{0};  // page connections between a request and its end
  // The most page connections open at once since memory was last handed back.
  std::atomic<std::size_t> busiest{0};
  std::atomic<bool> halved{false};  // trimmed once since the burst began to close
  std::atomic<bool> trimming{false};
  // Requests without the window's key are being refused: the first of a run is logged.
  std::atomic<bool> refusing{false};
  std::atomic<bool> trimAgain{false};
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  boost::asio::thread_pool callbacks{1};

  // The family of the service's address as written (IPv6 when it is an IPv6 address):
  // the sockets opened ahead for connections to it are of this family.
  boost::asio::ip::tcp protocol() const;

  // Waits for the work handed to the callbacks' thread.
  void stop();

  // A developer record, when the relay has a log.
  void warn(std::string_view msg, std::string_view error) const;

  // The token stored for the service now; empty for none (or when reading it failed).
  std::string token() const;

  // A page connection began, or ended (and its memory is free).
  void connectionStarted();
  void connectionEnded();

  // A request was refused for want of the window's key, or one was admitted: one record
  // for each run of refusals (never with the key or what was sent for it).
  void refusedKeyless();
  void admitted() {
    if (refusing.load(std::memory_order_relaxed)) refusing.store(false, std::memory_order_relaxed);
  }

  // Runs the signed-out operation on the callbacks' thread.
  void signedOut();

 private:
  void trim();
};

}  // namespace lumetra::relay
