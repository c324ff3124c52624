// The Linux Wi-Fi probe against a small NetworkManager of our own on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "native/linux/wifi.h"

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="PrimaryConnection" type="o" access="read"/>
    <property name="ActiveConnections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Connection.Active">
    <property name="Type" type="s" access="read"/>
    <property name="Devices" type="ao" access="read"/>
    <property name="SpecificObject" type="o" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Device.Wireless">
    <property name="ActiveAccessPoint" type="o" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.AccessPoint">
    <property name="Ssid" type="ay" access="read"/>
  </interface>
</node>)";

constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";

// A private message bus for the whole suite, standing in for the system bus.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_), 1);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  static std::string address() { return g_getenv("DBUS_SYSTEM_BUS_ADDRESS"); }

 private:
  GTestDBus* bus_ = nullptr;
};

// Objects and their property values; the properties it lacks are answered with an error.
struct Objects {
  // path -> interface -> property -> value (GVariant text form)
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> props;

  void set(const std::string& path, const std::string& iface, const std::string& name, const std::string& value) {
    props[path][iface][name] = value;
  }
};

// NetworkManager as far as the probe reads it, served on its own thread.
class FakeNetworkManager {
 public:
  explicit FakeNetworkManager(Objects objects, int delayMs = 0) : objects_(std::move(objects)), delayMs_(delayMs) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        PrivateBus::address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_NE(conn_, nullptr) << (err ? err->message : "");
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    EXPECT_NE(node_, nullptr) << (err ? err->message : "");
    static const GDBusInterfaceVTable vtable = {nullptr, &FakeNetworkManager::getProperty, nullptr, {}};
    for (const auto& [path, ifaces] : objects_.props) {
      for (const auto& [iface, unused] : ifaces) {
        GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, iface.c_str());
        const guint id = g_dbus_connection_register_object(conn_, path.c_str(), info, &vtable, this, nullptr, &err);
        EXPECT_GT(id, 0u) << (err ? err->message : "");
        registrations_.push_back(id);
      }
    }
    GVariant* owned = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kManager, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    EXPECT_NE(owned, nullptr) << (err ? err->message : "");
    if (owned) g_variant_unref(owned);
    g_clear_error(&err);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~FakeNetworkManager() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (guint id : registrations_) g_dbus_connection_unregister_object(conn_, id);
    // Closing the connection gives the name back before the next test asks.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(node_);
    // Let the unregistered objects' clean-ups run.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                               const gchar* name, GError** error, gpointer self) {
    auto* nm = static_cast<FakeNetworkManager*>(self);
    if (nm->delayMs_ > 0) g_usleep(static_cast<gulong>(nm->delayMs_) * 1000);
    const auto& props = nm->objects_.props;
    if (auto p = props.find(path); p != props.end()) {
      if (auto i = p->second.find(iface); i != p->second.end()) {
        if (auto v = i->second.find(name); v != i->second.end()) {
          return g_variant_parse(nullptr, v->second.c_str(), nullptr, nullptr, nullptr);
        }
      }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  Objects objects_;
  int delayMs_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> registrations_;
  std::thread thread_;
};

std::optional<std::string> askWifi() {
  std::string name = lumetra::native::wifiName();
  if (name.empty()) return std::nullopt;
  return name;
}

const std::string kRoot = "/org/freedesktop/NetworkManager";
const std::string kWifiConn = "/org/freedesktop/NetworkManager/ActiveConnection/1";
const std::string kWiredConn = "/org/freedesktop/NetworkManager/ActiveConnection/2";
const std::string kAp = "/org/freedesktop/NetworkManager/AccessPoint/7";
const std::string kDevice = "/org/freedesktop/NetworkManager/Devices/3";

// An SSID as the GVariant text of a byte string.
std::string bytes(const std::string& s) {
  std::string out = "@ay [";
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(static_cast<unsigned char>(s[i]));
  }
  return out + "]";
}

// A wired connection and a Wi-Fi connection on access point kAp named `ssid`.
Objects network(const std::string& primary, const std::string& ssid) {
  Objects o;
  o.set(kRoot, kManager, "PrimaryConnection", "objectpath '" + primary + "'");
  o.set(kRoot, kManager, "ActiveConnections", "@ao ['" + kWiredConn + "', '" + kWifiConn + "']");
  o.set(kWiredConn, kActive, "Type", "'802-3-ethernet'");
  o.set(kWiredConn, kActive, "Devices", "@ao []");
  o.set(kWiredConn, kActive, "SpecificObject", "objectpath '/'");
  o.set(kWifiConn, kActive, "Type", "'802-11-wireless'");
  o.set(kWifiConn, kActive, "Devices", "@ao ['" + kDevice + "']");
  o.set(kWifiConn, kActive, "SpecificObject", "objectpath '" + kAp + "'");
  o.set(kAp, kAccessPoint, "Ssid", bytes(ssid));
  return o;
}

TEST(WifiName, ThePrimaryWifiConnectionsNetwork) {
  FakeNetworkManager nm(network(kWifiConn, "Harbour Café"));
  EXPECT_EQ(askWifi(), "Harbour Café");
}

TEST(WifiName, AWifiConnectionBesideAWiredPrimaryOne) {
  FakeNetworkManager nm(network(kWiredConn, "Office"));
  EXPECT_EQ(askWifi(), "Office");
}

TEST(WifiName, TheDevicesAccessPointWhenTheConnectionNamesNone) {
  Objects o = network(kWifiConn, "unused");
  o.set(kWifiConn, kActive, "SpecificObject", "objectpath '/'");
  const std::string ap2 = "/org/freedesktop/NetworkManager/AccessPoint/9";
  o.set(kDevice, kWireless, "ActiveAccessPoint", "objectpath '" + ap2 + "'");
  o.set(ap2, kAccessPoint, "Ssid", bytes("Attic"));
  FakeNetworkManager nm(std::move(o));
  EXPECT_EQ(askWifi(), "Attic");
}

TEST(WifiName, NoneWithoutAWifiConnection) {
  Objects o;
  o.set(kRoot, kManager, "PrimaryConnection", "objectpath '" + kWiredConn + "'");
  o.set(kRoot, kManager, "ActiveConnections", "@ao ['" + kWiredConn + "']");
  o.set(kWiredConn, kActive, "Type", "'802-3-ethernet'");
  o.set(kWiredConn, kActive, "SpecificObject", "objectpath '/'");
  FakeNetworkManager nm(std::move(o));
  EXPECT_EQ(askWifi(), std::nullopt);
}

TEST(WifiName, NoneWithNoConnectionAtAll) {
  Objects o;
  o.set(kRoot, kManager, "PrimaryConnection", "objectpath '/'");
  o.set(kRoot, kManager, "ActiveConnections", "@ao []");
  FakeNetworkManager nm(std::move(o));
  EXPECT_EQ(askWifi(), std::nullopt);
}

TEST(WifiName, AnEmptySsidIsNoName) {
  FakeNetworkManager nm(network(kWifiConn, ""));
  EXPECT_EQ(askWifi(), std::nullopt);
}

TEST(WifiName, BytesThatArentUtf8AreReplaced) {
  FakeNetworkManager nm(network(kWifiConn, std::string("caf\xE9", 4)));
  EXPECT_EQ(askWifi(), "caf\xEF\xBF\xBD");
}

TEST(WifiName, NoneWhenNetworkManagerIsntRunning) {
  EXPECT_EQ(askWifi(), std::nullopt);
  // And it is found once it runs.
  FakeNetworkManager nm(network(kWifiConn, "Late"));
  EXPECT_EQ(askWifi(), "Late");
}

TEST(WifiName, NoneWhenNetworkManagerDoesntAnswerInTime) {
  FakeNetworkManager nm(network(kWifiConn, "Slow"), 900);
  EXPECT_EQ(askWifi(), std::nullopt);
}

TEST(WifiName, NoneWithoutASystemBus) {
  const std::string saved = PrivateBus::address();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumetra-test-bus", 1);
  EXPECT_EQ(askWifi(), std::nullopt);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

[[maybe_unused]] ::testing::Environment* const privateBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

}  // namespace
