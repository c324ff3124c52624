#pragma once
// A Secret Service that never answers, as a wedged daemon or a keyring waiting for its
// unlock prompt looks to a client: a private session bus of its own (the process's
// session bus from then on), on which it owns the Secret Service's name and takes every
// call without replying.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace lumetra::test {

class SilentSecretService {
 public:
  SilentSecretService() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      ADD_FAILURE() << "private bus: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    filter_ = g_dbus_connection_add_filter(conn_, &SilentSecretService::swallow, this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (owned == nullptr) {
      ADD_FAILURE() << "RequestName: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    EXPECT_EQ(reply, 1u) << "the Secret Service's name is taken";
  }

  ~SilentSecretService() {
    if (conn_ != nullptr) {
      g_dbus_connection_remove_filter(conn_, filter_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    // The process's own session connection (libsecret keeps one) outlives the bus: it
    // must not end the process when the bus goes.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      g_object_unref(session);
    }
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }

  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  // How many calls it has taken and left unanswered.
  int calls() const { return calls_.load(); }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      static_cast<SilentSecretService*>(self)->calls_++;
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GTestDBus* bus_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> calls_{0};
};

}  // namespace lumetra::test
