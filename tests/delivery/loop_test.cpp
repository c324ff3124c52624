// The feed of moments and the delivery loop, end to end against a scripted service.
#include <mutex>

#include "delivery_fixture.h"

using namespace lumetra;
using namespace lumetra::test;
using test::Reply;
using test::Request;

namespace {

// A service that can be taken down and brought back, and that remembers the titles of
// the moments it accepted, in order.
class Loop : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    server.route("/healthz", [this](const Request&) { return Reply(up ? 200 : 503); });
    server.route("/api/app", [](const Request&) { return Reply(200, R"({"signin":false})"); });
    server.route("/api/moments", [this](const Request& req) {
      if (!up) return Reply(503);
      const auto body = nlohmann::json::parse(req.body);
      const std::string title = body["focus"].value("title", "");
      std::function<std::optional<Reply>(const std::string&)> special;
      {
        std::lock_guard lock(mu);
        special = answer;
      }
      if (special) {
        if (auto r = special(title)) return *r;
      }
      std::lock_guard lock(mu);
      accepted.push_back(title);
      return Reply(201);
    });
  }

  std::vector<std::string> acceptedTitles() {
    std::lock_guard lock(mu);
    return accepted;
  }
  Status status() { return app().GetStatus(); }
  void answerWith(std::function<std::optional<Reply>(const std::string& title)> fn) {
    std::lock_guard lock(mu);
    answer = std::move(fn);
  }

  std::atomic<bool> up{true};
  std::mutex mu;
  // A different answer for some moments, by title.
  std::function<std::optional<Reply>(const std::string& title)> answer;  // guarded by mu
  std::vector<std::string> accepted;                                     // guarded by mu
};

// The loop waits for a tick only where a tick has work to do: a pass over held moments, or
// a health probe while the service isn't known to answer. Online with nothing held, only a
// moment (or the end) wakes it.
TEST(DeliveryWake, ATickIsWaitedForOnlyWhereItHasWorkToDo) {
  const Clock::time_point tick = Clock::now() + 3s;
  const struct {
    const char* name;
    std::size_t held;
    bool online;
    bool tickWakes;
  } cases[] = {
      {"online, nothing held", 0, true, false},
      {"not known to answer, nothing held: the health probe", 0, false, true},
      {"online, moments held: a pass", 2, true, true},
      {"offline, moments held: a pass", 2, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliveryWake(c.held, c.online, tick), c.tickWakes ? tick : Clock::time_point::max()) << c.name;
  }
}

TEST_F(Loop, TheFirstFocusMakesNoMoment) {
  runDelivery();
  ASSERT_TRUE(eventually([&] { return app().delivery().isOnline(); }));
  const Focus first{at(1772355600, 250), "Editor", "org.example.editor", "notes.md", "/home/ada/notes.md"};
  see(first);
  ASSERT_TRUE(eventually([&] { return window.events("focus").size() == 1; }));
  EXPECT_EQ(status().current, first);
  std::this_thread::sleep_for(100ms);  // five ticks
  EXPECT_TRUE(postedMoments().empty());

  const Focus second = focus(1772355700, "Terminal");
  see(second);
  // The feed queues the moment, then shows the new focus.
  ASSERT_TRUE(eventually([&] { return status().sent == 1 && status().current == second; }));
  const auto posted = postedMoments();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["at"], "2026-03-01T09:00:00.25Z");
  EXPECT_EQ(posted[0]["endedAt"], "2026-03-01T09:01:40Z");
  EXPECT_EQ(posted[0]["focus"], nlohmann::json::parse(dumpJson(first.toJson())));
  EXPECT_EQ(status().held, 0);
  ASSERT_TRUE(eventually([&] { return window.events("focus").size() == 2; }));
  const auto events = window.events("focus");
  EXPECT_EQ(events[0].payload, first.toJson());
  EXPECT_EQ(events[1].payload, second.toJson());
  bool pushed = false;
  for (const auto& e : window.events("status"))
    pushed = pushed || e.payload.value("current", Json()) == second.toJson();
  EXPECT_TRUE(pushed);
}

TEST_F(Loop, HeldWhileTheServiceIsDownThenSentInOrder) {
  up = false;
  runDelivery();
  ASSERT_TRUE(eventually([&] { return status().online == false; }));
  see(focus(1772355600, "Editor", "one"));
  see(focus(1772355660, "Editor", "two"));
  see(focus(1772355720, "Editor", "three"));
  ASSERT_TRUE(eventually([&] { return status().held == 2; }));
  const std::size_t probes = healthChecks();
  std::this_thread::sleep_for(100ms);  // ticks pass over the held moments; no probes
  EXPECT_EQ(healthChecks(), probes);
  EXPECT_EQ(countLines("Couldn't reach the service: service error: 503 Service Unavailable"), 1);

  up = true;
  ASSERT_TRUE(eventually([&] { return status().sent == 2 && status().held == 0 && status().online == true; }));
  EXPECT_EQ(acceptedTitles(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(healthChecks(), probes);
  EXPECT_TRUE(hasLine("Connected to the service."));
  std::this_thread::sleep_for(100ms);  // online with nothing held: ticks do nothing
  EXPECT_EQ(healthChecks(), probes);
}

TEST_F(Loop, OnlineWithNothingHeldNeverAsksTheHealthAddress) {
  runDelivery();
  ASSERT_TRUE(eventually([&] { return app().delivery().isOnline(); }));
  EXPECT_EQ(healthChecks(), 1u);  // the first probe only
  std::this_thread::sleep_for(150ms);
  see(focus(1772355600, "Editor", "one"));
  see(focus(1772355660, "Editor", "two"));
  ASSERT_TRUE(eventually([&] { return status().sent == 1; }));
  EXPECT_EQ(healthChecks(), 1u);

  // The outage shows on the next send, with the moment held.
  up = false;
  see(focus(1772355720, "Editor", "three"));
  ASSERT_TRUE(eventually([&] { return status().online == false && status().held == 1; }));
  EXPECT_TRUE(
      hasLine("Couldn't reach the service: service error: 503 Service Unavailable Holding 1 moment(s); "
              "retrying every 20ms."));
  EXPECT_EQ(healthChecks(), 1u);
}

TEST_F(Loop, ARefusedMomentIsDroppedAndTheOthersGo) {
  answerWith([](const std::string& title) -> std::optional<Reply> {
    if (title == "two") return Reply(422, "  title too long\n");
    return std::nullopt;
  });
  start();
  std::deque<Moment> held{moment("one"), moment("two"), moment("three")};
  EXPECT_TRUE(app().delivery().flush(ctx(), held).empty());
  EXPECT_EQ(acceptedTitles(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(status().sent, 2);
  EXPECT_EQ(status().online, true);
  EXPECT_TRUE(hasLine("Service rejected a moment and it was dropped: 422 Unprocessable Entity: title too long"));
}

TEST_F(Loop, APassOfRefusalsLeavesOnlineAsItWas) {
  answerWith([](const std::string&) -> std::optional<Reply> { return Reply(409, "dup"); });
  std::deque<Moment> held{moment("one"), moment("two")};
  EXPECT_TRUE(app().delivery().flush(ctx(), held).empty());
  EXPECT_EQ(status().online, std::nullopt);
  EXPECT_EQ(status().sent, 0);
  EXPECT_EQ(countLines("Service rejected a moment and it was dropped: 409 Conflict: dup"), 2);
}

TEST_F(Loop, ATimeOutStopsThePassAndKeepsTheRest) {
  options.timing.httpTimeout = 200ms;
  answerWith([](const std::string& title) -> std::optional<Reply> {
    if (title == "two") return Reply(201).after(2000ms);
    return std::nullopt;
  });
  std::deque<Moment> left = app().delivery().flush(ctx(), {moment("one"), moment("two"), moment("three")});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].focus.title, "two");
  EXPECT_EQ(left[1].focus.title, "three");
  EXPECT_EQ(acceptedTitles(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(status().sent, 1);
  EXPECT_EQ(status().online, false);
  EXPECT_EQ(consoleTexts(), (std::vector<std::string>{"The service at " + server.url() +
                                                      " didn't answer within 200ms. Holding 2 moment(s); "
                                                      "retrying every 20ms."}));
}

TEST_F(Loop, ASigninDemandStopsThePass) {
  answerWith([](const std::string&) -> std::optional<Reply> { return Reply(401); });
  std::deque<Moment> left = app().delivery().flush(ctx(), {moment("one"), moment("two")});
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(requestsTo("/api/moments").size(), 1u);
  EXPECT_EQ(status().signin, "needed");
  EXPECT_EQ(status().online, std::nullopt);
  EXPECT_EQ(consoleTexts(), (std::vector<std::string>{"The service needs this computer to sign in before it takes what "
                                                      "it observes. Moments are held until then."}));
}

TEST_F(Loop, AnEndedSigninIsForgotten) {
  ASSERT_TRUE(signinStore().save(server.url(), "tok", "Ada", ""));
  answerWith([](const std::string&) -> std::optional<Reply> {
    Reply r(401);
    r.header("X-Lumetra-Signed-Out", "1");
    return r;
  });
  std::deque<Moment> left = app().delivery().flush(ctx(), {moment("one")});
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(signinStore().get().service, "");
  EXPECT_EQ(signinStore().token(server.url()), "");
  EXPECT_EQ(status().signin, "needed");
  EXPECT_TRUE(hasLine("This computer is signed out of Lumetra."));
}

TEST_F(Loop, AfterSigningInTheNextTickSendsEverythingHeld) {
  answerWith([this](const std::string&) -> std::optional<Reply> {
    if (signinStore().token(server.url()).empty()) return Reply(401);
    return std::nullopt;
  });
  runDelivery();
  see(focus(1772355600, "Editor", "one"));
  see(focus(1772355660, "Editor", "two"));
  see(focus(1772355720, "Editor", "three"));
  ASSERT_TRUE(eventually([&] { return status().held == 2 && status().signin == "needed"; }));
  ASSERT_TRUE(signinStore().save(server.url(), "tok", "Ada", ""));
  ASSERT_TRUE(eventually([&] { return status().sent == 2 && status().held == 0; }));
  EXPECT_EQ(acceptedTitles(), (std::vector<std::string>{"one", "two"}));
}

// The real limit (10000) is reached in the delivery benchmark, which holds that many.
TEST_F(Loop, MoreThanTheHoldLimitDropsTheOldest) {
  options.timing.holdLimit = 3;
  up = false;
  runDelivery();
  for (int i = 0; i <= 5; ++i) see(focus(1772355600 + i * 60, "Editor", "m" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return countLines("Holding more than 3 moments; dropping the oldest.") == 2; }));
  ASSERT_TRUE(eventually([&] { return status().held == 3; }));
  up = true;
  ASSERT_TRUE(eventually([&] { return status().held == 0; }));
  EXPECT_EQ(acceptedTitles(), (std::vector<std::string>{"m2", "m3", "m4"}));
}

TEST_F(Loop, TheNetworkIsSampledWhenTheFocusBegins) {
  platform->setLocationAccess(Access::granted);
  platform->setWifi("Home");
  runDelivery();
  see(focus(1772355600, "Editor", "places off"));
  ASSERT_TRUE(eventually([&] { return status().current.has_value(); }));
  app().SetPlaces(true);
  see(focus(1772355660, "Editor", "places on"));
  ASSERT_TRUE(eventually([&] { return status().current->title == "places on"; }));
  app().SetPlaces(false);
  see(focus(1772355720, "Editor", "places off again"));
  ASSERT_TRUE(eventually([&] { return status().sent == 2; }));
  const auto posted = postedMoments();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_FALSE(posted[0].contains("network"));
  EXPECT_EQ(posted[1]["network"], "Home");
}

TEST_F(Loop, AFullQueueMakesTheFeedWaitAndLosesNothing) {
  start();
  app().go(ctx(), [this](std::stop_token c) { app().delivery().observe(c); });
  // 66 focus records make 65 moments: 64 fill the queue, the 65th waits in the feed.
  for (int i = 0; i < 66; ++i) see(focus(1772355600 + i, "Editor", "m" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return app().delivery().outgoing().size() == 64; }));
  {
    // So the feed takes no further focus from the observer meanwhile.
    ChildContext wait(ctx());
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      wait.cancel();
    });
    EXPECT_FALSE(focusStream->put(focus(1772355700, "Editor", "unseen"), wait.token()));
  }
  app().go(ctx(), [this](std::stop_token c) { app().delivery().deliver(c); });
  see(focus(1772355800, "Editor", "last"));
  ASSERT_TRUE(eventually([&] { return status().sent == 66; }));
  const auto titles = acceptedTitles();
  ASSERT_EQ(titles.size(), 66u);
  for (int i = 0; i < 66; ++i) EXPECT_EQ(titles[i], "m" + std::to_string(i));
}

TEST_F(Loop, TheFeedEndsWithItsStreamAndTheLoopGoesOn) {
  up = false;
  runDelivery();
  see(focus(1772355600, "Editor", "one"));
  see(focus(1772355660, "Editor", "two"));
  focusStream->close();
  ASSERT_TRUE(eventually([&] { return status().held == 1; }));
  up = true;
  ASSERT_TRUE(eventually([&] { return status().sent == 1; }));
  EXPECT_EQ(acceptedTitles(), (std::vector<std::string>{"one"}));
}

}  // namespace
