// The real Secret Service, as the test command runs it: gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/credentials.h"

using namespace lumetra;

TEST(SecretService, StoresLoadsAndRemovesAToken) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  auto store = secretServiceStore();
  const std::string service = "http://127.0.0.1:1/secret-service-test";
  ASSERT_TRUE(store->store(service, "first"));
  ASSERT_TRUE(store->store(service, "second"));  // replaces
  EXPECT_EQ(*store->load(service), "second");
  EXPECT_EQ(*store->load(service + "/other"), "");
  ASSERT_TRUE(store->remove(service));
  EXPECT_EQ(*store->load(service), "");
  EXPECT_TRUE(store->remove(service));  // removing what isn't there succeeds
}

TEST(SecretService, FailsQuicklyWithoutASecretService) {
  // A bus address where nothing listens: the call fails instead of waiting.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumetra-bus", 1);
  auto r = secretServiceStore()->store("http://127.0.0.1:1/x", "t");
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(r);
}
