#pragma once
// The fields of one request's or answer's header, kept together in an arena of their own.
// Beast's fields take a block of memory per field from their allocator, and an exchange's
// two headers came to some twenty blocks, each freed again at its end; in an arena they
// take one block (rarely more) that goes back whole when the header is done with.
#include <boost/beast/http/fields.hpp>
#include <array>
#include <cstddef>
#include <memory_resource>

namespace lumetra::relay {

using HeaderAllocator = std::pmr::polymorphic_allocator<char>;
using HeaderFields = boost::beast::http::basic_fields<HeaderAllocator>;

// Made for one header and let go with it. Takes no memory before the first field; then a
// first block that holds the fields of a common header, small enough for the allocator to
// keep among its quick sizes, and larger ones only for longer headers. A field erased or
// replaced keeps its room until the header is let go; what a rewrite adds is small beside
// what was read.
class HeaderArena {
 public:
  static constexpr std::size_t kFirstBlock = 896;

  // Its first block held by the caller: where the arena's holder is made for each header
  // anyway (a coroutine's frame), the header then takes no block of its own from the
  // allocator. The block outlives the arena.
  template <std::size_t Size>
  using FirstBlock = std::array<std::byte, Size>;

  HeaderArena() = default;
  template <std::size_t Size>
  explicit HeaderArena(FirstBlock<Size>& first) : resource_(first.data(), first.size()) {}
  HeaderArena(const HeaderArena&) = delete;
  HeaderArena& operator=(const HeaderArena&) = delete;

  HeaderAllocator allocator() { return HeaderAllocator(&resource_); }

 private:
  std::pmr::monotonic_buffer_resource resource_{kFirstBlock};
};

}  // namespace lumetra::relay
