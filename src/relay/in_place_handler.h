#pragma once
// A completion handler that takes no arguments, held inside its owner instead of in memory
// of its own: the coroutine that waits on it (co_await with asio::deferred) is resumed when
// it is called, and goes with it should it be let go uncalled. Holding a handler of Asio's
// own type-erased kinds would take an allocation for each wait.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace lumetra::relay {

template <std::size_t Size>
class InPlaceHandler {
 public:
  InPlaceHandler() = default;
  InPlaceHandler(const InPlaceHandler&) = delete;
  InPlaceHandler& operator=(const InPlaceHandler&) = delete;
  ~InPlaceHandler() { reset(); }

  explicit operator bool() const { return call_ != nullptr; }

  template <class Handler>
  void emplace(Handler&& handler) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= Size && alignof(H) <= alignof(std::max_align_t), "the handler must fit in place");
    reset();
    ::new (static_cast<void*>(storage_)) H(std::forward<Handler>(handler));
    call_ = [](void* p) {
      H& held = *std::launder(static_cast<H*>(p));
      H h(std::move(held));
      held.~H();
      std::move(h)();
    };
    drop_ = [](void* p) { std::launder(static_cast<H*>(p))->~H(); };
  }

  // Calls the handler once; it is no longer held when it runs, so that whatever it resumes
  // may let this holder go.
  void operator()() {
    auto call = call_;
    call_ = nullptr;
    drop_ = nullptr;
    call(storage_);
  }

  // Lets the handler go uncalled.
  void reset() {
    if (drop_ != nullptr) drop_(storage_);
    call_ = nullptr;
    drop_ = nullptr;
  }

 private:
  alignas(std::max_align_t) std::byte storage_[Size];
  void (*call_)(void*) = nullptr;
  void (*drop_)(void*) = nullptr;
};

}  // namespace lumetra::relay
