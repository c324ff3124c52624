#include "native/linux/front_wlroots.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include "native/linux/front_sources.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace lumetra::native {

namespace {

constexpr uint32_t kManagerVersion = 3;
constexpr const char* kManager = "zwlr_foreign_toplevel_manager_v1";

}  // namespace

// One connection to the compositor, its toplevels and the one that is activated. Lives
// on the source's thread only.
class WlrootsFront::Connection {
 public:
  explicit Connection(WlrootsFront& owner) : owner_(owner) {}
  ~Connection() {
    for (Toplevel& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
    if (manager_ != nullptr) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects and binds the manager; the error says why not.
  Result<void> open() {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) return fail("no Wayland compositor answers at WAYLAND_DISPLAY");
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor closed the connection");
    if (manager_ == nullptr) return fail("the Wayland compositor doesn't offer zwlr_foreign_toplevel_manager_v1");
    return {};
  }

  // Dispatches the compositor's events until it goes away, the manager finishes or `stop`.
  // The wake fd ends a wait.
  void loop(std::stop_token stop, int wake) {
    const int fd = wl_display_get_fd(display_);
    while (!stop.stop_requested() && !finished_) {
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return;
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        wl_display_cancel_read(display_);
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        wl_display_cancel_read(display_);
        continue;  // woken: the loop's condition looks at the stop
      }
      if (wl_display_read_events(display_) < 0) return;
      if (wl_display_dispatch_pending(display_) < 0) return;
    }
  }

 private:
  struct Toplevel {
    Connection* c = nullptr;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    // As sent since the last "done", and as applied at it.
    std::string title, appId;
    bool activated = false;
    std::string doneTitle, doneAppId;
    bool doneActivated = false;
  };

  void published() {
    if (active_ == nullptr) {
      owner_.showNone();
      return;
    }
    owner_.show({.instance = active_->doneAppId, .className = active_->doneAppId, .title = active_->doneTitle});
  }

  void done(Toplevel& t) {
    t.doneTitle = t.title;
    t.doneAppId = t.appId;
    t.doneActivated = t.activated;
    if (t.doneActivated) {
      active_ = &t;
    } else if (active_ == &t) {
      active_ = nullptr;
    }
    if (active_ == &t || active_ == nullptr) published();
  }

  void closed(Toplevel& t) {
    const bool wasActive = active_ == &t;
    if (wasActive) active_ = nullptr;
    zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
    toplevels_.remove_if([&](const Toplevel& x) { return &x == &t; });
    if (wasActive) published();
  }

  static const wl_registry_listener kRegistry;
  static const zwlr_foreign_toplevel_manager_v1_listener kManagerEvents;
  static const zwlr_foreign_toplevel_handle_v1_listener kHandleEvents;

  WlrootsFront& owner_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::list<Toplevel> toplevels_;  // stable addresses: each handle's user data points at its entry
  Toplevel* active_ = nullptr;
  bool finished_ = false;
};

const wl_registry_listener WlrootsFront::Connection::kRegistry{
    .global =
        [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
          auto* c = static_cast<Connection*>(data);
          if (c->manager_ != nullptr || std::strcmp(interface, kManager) != 0) return;
          c->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
              r, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, kManagerVersion)));
          zwlr_foreign_toplevel_manager_v1_add_listener(c->manager_, &kManagerEvents, c);
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

const zwlr_foreign_toplevel_manager_v1_listener WlrootsFront::Connection::kManagerEvents{
    .toplevel =
        [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
          auto* c = static_cast<Connection*>(data);
          Toplevel& t = c->toplevels_.emplace_back();
          t.c = c;
          t.handle = handle;
          zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleEvents, &t);
        },
    .finished = [](void* data, zwlr_foreign_toplevel_manager_v1*) { static_cast<Connection*>(data)->finished_ = true; },
};

const zwlr_foreign_toplevel_handle_v1_listener WlrootsFront::Connection::kHandleEvents{
    .title = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                const char* title) { static_cast<Toplevel*>(data)->title = title != nullptr ? title : ""; },
    .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                 const char* id) { static_cast<Toplevel*>(data)->appId = id != nullptr ? id : ""; },
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state =
        [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
          bool activated = false;
          const auto* s = static_cast<const uint32_t*>(states->data);
          for (std::size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
            activated = activated || s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
          }
          static_cast<Toplevel*>(data)->activated = activated;
        },
    .done =
        [](void* data, zwlr_foreign_toplevel_handle_v1*) {
          auto* t = static_cast<Toplevel*>(data);
          t->c->done(*t);
        },
    .closed =
        [](void* data, zwlr_foreign_toplevel_handle_v1*) {
          auto* t = static_cast<Toplevel*>(data);
          t->c->closed(*t);
        },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

WlrootsFront::WlrootsFront(std::shared_ptr<Logger> log, Options options)
    : ThreadFront(std::move(log), "wlroots", std::move(options),
                  {.answers = "observer: the Wayland compositor answers",
                   .answersAgain = "observer: the Wayland compositor answers again",
                   .gone = "the Wayland compositor has gone"},
                  "observer: no Wayland compositor has answered yet") {
  start();
}

WlrootsFront::~WlrootsFront() { stop(); }

Result<ThreadFront::Next> WlrootsFront::session(std::stop_token stop) {
  Connection c(*this);
  if (auto opened = c.open(); !opened) return fail(opened.error());
  connected();
  showNone();  // up, nothing activated until the compositor says so
  c.loop(stop, wakeFd());
  return Next::reconnect;
}

std::unique_ptr<FrontSource> wlrootsSource(std::shared_ptr<Logger> log) {
  return std::make_unique<WlrootsFront>(std::move(log));
}

}  // namespace lumetra::native
