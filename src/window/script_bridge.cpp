// The script bridge between the page and the application: the page's scripts and the
// message handler in the page's own world, page calls run on tasks with their replies
// queued back to the main thread, pushed events delivered in batches, and the gate that
// holds page calls while the page's ready work runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/bindings.h"
#include "window/gtk_shell.h"

namespace lumetra {

extern const PageBundle kWindowBridge;

namespace gtkshell {

namespace {

// A page call's answer on its way back: the reply and the script context it came from.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only. The result travels as JSON text; the bridge parses it.
  void answer(const std::string& json) {
    GRef<JSCValue> v(jsc_value_new_string(context, json.c_str()));
    webkit_script_message_reply_return_value(reply, v.get());
  }
  void answerNull() {
    GRef<JSCValue> v(jsc_value_new_null(context));
    webkit_script_message_reply_return_value(reply, v.get());
  }
  void refuse(const std::string& why) { webkit_script_message_reply_return_error_message(reply, why.c_str()); }
};

}  // namespace

// The bridge and the page's scripts, in the page's own world of the top frame only.
WebKitUserContentManager* GtkShell::bridgeContent() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, kWorld);
  g_signal_connect(content, "script-message-with-reply-received::lumetra", G_CALLBACK(&GtkShell::onMessageWithReply),
                   this);
  const gchar* const onlyOwnPage[] = {"lumetra://app/*", nullptr};
  auto inject = [&](const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld,
                                                           onlyOwnPage, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  };
  inject(std::string(kWindowBridge.scripts[0].text()) + (opts_.testLog ? "(true);" : "(false);"));
  for (std::size_t i = 0; i < opts_.page->scriptCount; ++i) inject(std::string(opts_.page->scripts[i].text()));
  return content;
}

gboolean GtkShell::onMessageWithReply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  static_cast<GtkShell*>(self)->onScriptMessage(value, reply);
  return TRUE;
}

void GtkShell::onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (closed_ || !ownPage(webkit_web_view_get_uri(view_)) || !jsc_value_is_string(value)) {
    pending->refuse("not a message of the shell's page");
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  Json message = Json::parse(raw, nullptr, false);
  g_free(raw);
  const std::string kind = message.is_object() && message.value("kind", Json()).is_string() ? message["kind"].get<std::string>() : "";

  if (kind == "ready") {
    pending->answerNull();
    startDomReady();
    return;
  }
  if (kind == "delivered") {
    pending->answerNull();
    if (opts_.testLog) {
      const std::string event = message.value("event", Json("")).is_string() ? message["event"].get<std::string>() : "";
      const std::string count = message.value("listeners", Json(0)).dump();
      app_.log().info("bridge event", {{"event", event}, {"listeners", count}});
    }
    return;
  }
  if (kind != "call" || !message.value("op", Json()).is_string()) {
    pending->refuse("not a message of the shell's page");
    return;
  }
  std::string op = message["op"].get<std::string>();
  Json args = message.value("args", Json::array());
  // The reply holds script objects of the main thread: only the main thread lets it go.
  app_.go(ctx_, [this, self = shared_from_this(), op = std::move(op), args = std::move(args),
                 pending](std::stop_token st) mutable {
    waitWhileDomReady(st);
    if (opts_.testLog) app_.log().info("bridge call", {{"op", op}});
    std::optional<std::string> answer;
    std::string problem = "failed";
    try {
      auto r = callBound(app_, op, args);
      if (r) answer = dumpJson(*r);
      else problem = r.error().text;
    } catch (const std::exception&) {
      // An operation that throws fails the call alone.
    }
    onMain([pending = std::move(pending), answer = std::move(answer), problem = std::move(problem)] {
      if (answer) pending->answer(*answer);
      else pending->refuse(problem);
    });
  });
}

// The page's document is ready: domReady runs once, on a task; page calls made while it
// runs wait for it.
void GtkShell::startDomReady() {
  if (readySeen_) return;
  readySeen_ = true;
  if (opts_.testLog) app_.log().info("page ready");
  {
    std::lock_guard lock(gateMu_);
    domReadyRunning_ = true;
  }
  app_.go(ctx_, [this, self = shared_from_this()](std::stop_token st) {
    app_.domReady(st);
    {
      std::lock_guard lock(gateMu_);
      domReadyRunning_ = false;
    }
    gateCv_.notify_all();
  });
}

void GtkShell::waitWhileDomReady(std::stop_token st) {
  std::unique_lock lock(gateMu_);
  gateCv_.wait(lock, st, [this] { return !domReadyRunning_; });
}

// ---- Events ----

void GtkShell::emit(std::string_view event, const Json& payload) {
  if (closed_) return;
  std::string item = "[" + dumpJson(Json(std::string(event))) + "," + dumpJson(payload) + "]";
  bool schedule = false;
  {
    std::lock_guard lock(eventsMu_);
    if (!pendingEvents_.empty()) pendingEvents_ += ',';
    pendingEvents_ += item;
    schedule = !flushQueued_;
    flushQueued_ = true;
  }
  if (schedule) onMain([this] { flushEvents(); });
}

// Delivers every queued event in one script run, in the order they were emitted.
void GtkShell::flushEvents() {
  std::string batch;
  {
    std::lock_guard lock(eventsMu_);
    batch.swap(pendingEvents_);
    flushQueued_ = false;
  }
  if (batch.empty() || closed_) return;
  const std::string script = "typeof __lumetraDeliver === 'function' && __lumetraDeliver([" + batch + "]);";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), kWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace gtkshell
}  // namespace lumetra
