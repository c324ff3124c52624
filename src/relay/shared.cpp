#include "relay/shared.h"

#include <malloc.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <exception>

namespace lumetra::relay {

boost::asio::ip::tcp Shared::protocol() const {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(target.host, ec);
  return !ec && address.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
}

void Shared::stop() { callbacks.join(); }

void Shared::warn(std::string_view msg, std::string_view error) const {
  if (options.log) options.log->warn(msg, {{"error", error}});
}

std::string Shared::token() const {
  if (!options.token) return {};
  try {
    return options.token();
  } catch (...) {
    return {};
  }
}

void Shared::refusedKeyless() {
  if (refusing.exchange(true, std::memory_order_relaxed)) return;
  if (options.log) options.log->warn("relay: refused requests that didn't come from the window");
}

void Shared::connectionStarted() {
  const std::size_t now = clients.load(std::memory_order_relaxed);
  std::size_t was = busiest.load(std::memory_order_relaxed);
  while (now > was && !busiest.compare_exchange_weak(was, now, std::memory_order_relaxed)) {
  }
}

TrimStep trimStep(std::size_t open, std::size_t peak, bool halved) {
  if (peak < kTrimAfter) return TrimStep::none;
  if (open <= kQuietAtMost) return TrimStep::quiet;
  if (open <= peak / 2 && !halved) return TrimStep::halfway;
  return TrimStep::none;
}

// After a burst the connections' memory is free but, spread over the allocator's arenas
// (one per relay thread) between what is still in use, it stays resident: each burst
// then touches pages the last one left, and the process grows from burst to burst.
// malloc_trim gives the free pages of every arena back: once when a burst of at least
// kTrimAfter connections is down to half, and again when it is over, the page's own few
// connections aside. It runs on the callbacks' thread, never on one that serves requests.
void Shared::connectionEnded() {
  const std::size_t now = clients.load(std::memory_order_relaxed);
  switch (trimStep(now, busiest.load(std::memory_order_relaxed), halved.load())) {
    case TrimStep::none:
      return;
    case TrimStep::halfway:
      if (halved.exchange(true)) return;
      break;
    case TrimStep::quiet:
      busiest.store(now, std::memory_order_relaxed);
      halved.store(false, std::memory_order_relaxed);
      break;
  }
  trim();
}

void Shared::trim() {
  if (trimming.exchange(true)) {
    trimAgain.store(true);  // the running trim goes round once more
    return;
  }
  boost::asio::post(callbacks, [this] {
    do {
      trimAgain.store(false);
#ifdef __GLIBC__
      malloc_trim(0);
#endif
    } while (trimAgain.load());
    trimming.store(false);
  });
}

void Shared::signedOut() {
  if (!options.signedOut) return;
  boost::asio::post(callbacks, [this] {
    try {
      options.signedOut();
    } catch (const std::exception& e) {
      warn("relay: signed-out handler failed", e.what());
    } catch (...) {
    }
  });
}

}  // namespace lumetra::relay
