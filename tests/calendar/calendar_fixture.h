#pragma once
// An application whose service is a local test server, on the fake platform.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "shell/app_fixture.h"
#include "support/eventually.h"
#include "support/test_server.h"

namespace lumetra::test {

using lumetra::test::eventually;

class CalendarTest : public AppTest {
 protected:
  // The tasks end first, then the server, while the handlers' state is still there.
  void TearDown() override {
    AppTest::TearDown();
    server.stop();
  }

  App& calendarApp() {
    if (options.service.empty()) options.service = server.url();
    return app();
  }

  int linesSaying(const std::string& text) {
    int n = 0;
    for (const auto& t : consoleTexts()) n += t == text ? 1 : 0;
    return n;
  }

  test::TestServer server;
};

// Sets the local zone for the life of the object (before any task starts).
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace lumetra::test
