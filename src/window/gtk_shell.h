#pragma once
// The GTK/WebKitGTK window shell's own parts, shared by its files: the shell object and the
// helpers its jobs have in common. Only src/window includes this header.
//
// Threads: every GTK and WebKit call runs on the main thread. Calls from other threads
// (events, show, title, size, dialogs, the frame cache's calls) are queued onto it. Each
// page call runs on a task of its own and its answer is queued back onto the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "shell/window_shell.h"
#include "window/window.h"

namespace lumetra {

namespace gtkshell {

inline constexpr const char* kScheme = "lumetra";
inline constexpr const char* kOrigin = "lumetra://app";
inline constexpr const char* kStartPage = "lumetra://app/index.html";
inline constexpr const char* kWorld = "lumetra";    // the page's own script world
inline constexpr const char* kChannel = "lumetra";  // the message handler in that world

// Whether `uri` is a document of the shell's own page (its origin and a path).
bool ownPage(const char* uri);

// Owns one reference to a GObject.
template <class T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

// Runs `fn` on the main thread, after what is already queued.
void onMain(std::function<void()> fn);

// An answer that the main thread gives to a thread that waits for it; the first one counts.
template <class T>
struct MainAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> answer;

  void set(T value) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::move(value);
    }
    cv.notify_all();
  }
  T wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
  // Nothing when no answer came within `limit`.
  std::optional<T> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return answer.has_value(); })) return std::nullopt;
    return answer;
  }
};

struct DialogWait;

class GtkShell final : public WindowShell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(App& app, WindowOptions options, std::stop_token ctx)
      : app_(app), opts_(std::move(options)), ctx_(ctx), mainThread_(std::this_thread::get_id()) {}

  // ---- Main thread (window_view.cpp) ----
  void build();
  void load();
  // The window belongs to the registered application (its id names it to the desktop).
  void joinApplication(GtkApplication* application) { gtk_window_set_application(window_, application); }
  // Another launch of the program asked for the window: brings it to the front once it
  // is shown (before that, start-up shows it anyway).
  void present();
  // After the main loop has ended: window calls do nothing, waiting dialogs give up.
  void close();

  // ---- WindowShell, from any thread ----
  void emit(std::string_view event, const Json& payload) override;  // script_bridge.cpp
  void show() override;                                              // window_view.cpp
  void setTitle(const std::string& title) override;
  void setSize(int width, int height) override;
  void center() override;
  Result<std::string> dialog(std::string_view type, const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons) override;  // dialogs.cpp
  Result<void> setCookie(const std::string& origin, const std::string& name,
                         const std::string& value) override;  // relay_cookie.cpp
  // The frame cache (window_view.cpp).
  RecordedFrame frame() const override;
  RecordedFrame waitFrame(std::stop_token ctx, std::int32_t seen) const override;
  void setFrame(const Frame& frame) override;
  void watchFrame() override;

 private:
  // window_view.cpp
  void recordFrame();
  // menu.cpp
  void buildMenu(GtkWidget* bar, GtkAccelGroup* accel);
  GtkWidget* addItem(GtkWidget* menu, const std::string& label, std::function<void()> action);
  GtkWidget* addCheckItem(GtkWidget* menu, const MenuCommand& command);
  // dialogs.cpp
  Result<std::string> runDialog(GtkMessageType type, const std::string& title, const std::string& message,
                                const std::vector<std::string>& buttons, std::shared_ptr<DialogWait> wait);
  void releaseDialogs();
  // page_origin.cpp
  void serveOrigin(WebKitWebContext* web);
  void guardNavigation();
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  // script_bridge.cpp
  WebKitUserContentManager* bridgeContent();
  void flushEvents();
  void onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void startDomReady();
  void waitWhileDomReady(std::stop_token st);
  static gboolean onMessageWithReply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self);

  App& app_;
  const WindowOptions opts_;
  const std::stop_token ctx_;
  const std::thread::id mainThread_;

  // Main thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::list<std::function<void()>> actions_;     // the menu items' actions; stable addresses
  std::list<std::function<void()>> refreshers_;  // set the check items from what they answer
  bool readySeen_ = false;
  bool shellLoading_ = false;  // the shell itself loads its page into the top frame
  std::atomic<bool> watching_{false};  // set on the main thread; read anywhere
  bool fullscreen_ = false;
  int wantW_ = 0, wantH_ = 0;  // the size last asked for or seen

  std::atomic<bool> closed_{false};

  mutable std::mutex frameMu_;  // the frame cache: written on the main thread, read anywhere
  mutable std::condition_variable_any frameRecorded_;
  RecordedFrame frame_;

  std::mutex eventsMu_;
  std::string pendingEvents_;  // "[name,value],[name,value]"
  bool flushQueued_ = false;

  std::mutex gateMu_;
  std::condition_variable_any gateCv_;
  bool domReadyRunning_ = false;

  std::mutex dialogsMu_;
  std::list<std::shared_ptr<DialogWait>> dialogs_;
};

}  // namespace gtkshell
}  // namespace lumetra
