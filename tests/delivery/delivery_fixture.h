#pragma once
// An application reporting to a scripted service on 127.0.0.1, with short periods, a
// focus stream the test feeds by hand, and helpers to read what the service received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "core/context.h"
#include "support/eventually.h"
#include "support/test_server.h"

namespace lumetra::test {

using namespace std::chrono_literals;
using lumetra::test::eventually;

inline SysTime at(long long secs, long long millis = 0) {
  return SysTime(std::chrono::seconds(secs)) + std::chrono::milliseconds(millis);
}

inline Focus focus(long long secs, std::string app, std::string title = {}) {
  return Focus{at(secs), std::move(app), {}, std::move(title), {}};
}

inline Moment moment(std::string title, long long begin = 1772355600, long long end = 1772355660) {
  return Moment{focus(begin, "Editor", std::move(title)), at(end), {}};
}

class DeliveryTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Times in the bodies are written with the local offset; UTC keeps them "Z".
    setenv("TZ", "UTC0", 1);
    tzset();
    options.service = server.url();
    options.timing.deliveryTick = 20ms;
    options.timing.httpTimeout = 2000ms;
    options.timing.signinRetry = 20ms;
    options.timing.answerWait = 10ms;
    options.timing.showFallback = 0ms;
    options.watch = [this](std::stop_token, std::chrono::milliseconds, std::shared_ptr<Logger>, const SpawnTask&) {
      return focusStream;
    };
  }
  void TearDown() override {
    AppTest::TearDown();
    server.stop();  // before a derived fixture's handler state goes
    unsetenv("TZ");
    tzset();
  }

  // Start-up, then the feed and the delivery loop as start-up runs them.
  void runDelivery() {
    start();
    app().go(ctx(), [this](std::stop_token c) { app().delivery().observe(c); });
    app().go(ctx(), [this](std::stop_token c) { app().delivery().deliver(c); });
  }
  // Hands one settled focus to the feed, as the observer does.
  void see(const Focus& f) { ASSERT_TRUE(focusStream->put(f, ctx())); }

  std::vector<test::Request> requestsTo(const std::string& path) const {
    std::vector<test::Request> out;
    for (auto& r : server.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }
  // The moments' bodies the service received, in order, parsed.
  std::vector<nlohmann::json> postedMoments() const {
    std::vector<nlohmann::json> out;
    for (auto& r : requestsTo("/api/moments")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::size_t healthChecks() const { return requestsTo("/healthz").size(); }

  bool hasLine(const std::string& text) {
    for (const auto& t : consoleTexts()) {
      if (t == text) return true;
    }
    return false;
  }
  int countLines(const std::string& text) {
    int n = 0;
    for (const auto& t : consoleTexts()) n += t == text;
    return n;
  }

  test::TestServer server;
  std::shared_ptr<Queue<Focus>> focusStream = std::make_shared<Queue<Focus>>(0);
};

}  // namespace lumetra::test
