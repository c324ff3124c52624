// The calendar window, mail exchanges and the timeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace lumetra::service::testing {
namespace {

Json event(const std::string& id, const std::string& start, const std::string& title = "Stand-up") {
  return Json{{"id", id},       {"title", title},   {"start", start},    {"end", start},
              {"allDay", false}, {"calendar", "Work"}, {"location", ""}};
}

Json window(const std::string& from, const std::string& to, Json events) {
  return Json{{"source", "calendar"}, {"from", from}, {"to", to}, {"events", std::move(events)}};
}

Json exchange(const std::string& id, const std::string& subject) {
  return Json{{"id", id},
              {"channel", "mail"},
              {"direction", "in"},
              {"at", "2026-03-04T08:00:00Z"},
              {"with", Json::array({"bo@example.org"})},
              {"subject", subject}};
}

Json mail(Json exchanges) {
  return Json{{"source", {{"kind", "adapter"}, {"key", "mail:desk-mac"}, {"name", "Mail on desk-mac"}}},
              {"exchanges", std::move(exchanges)}};
}

class SyncTest : public ServiceTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(SyncTest, TheWindowIsComparedWithThePreviousSync) {
  const std::string from = "2026-03-04T00:00:00+01:00", to = "2026-03-25T00:00:00+01:00";
  auto first = post("/api/plans/sync", dumpJson(window(from, to,
                                                         Json::array({event("a@1", "2026-03-04T09:00:00+01:00"),
                                                              event("b@2", "2026-03-05T09:00:00+01:00"),
                                                              event("c@3", "2026-03-06T09:00:00+01:00")}))));
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.body, R"({"added":3,"updated":0,"removed":0})");

  // Again unchanged, then with one changed, one gone and one new.
  auto same = post("/api/plans/sync", dumpJson(window(from, to,
                                                        Json::array({event("a@1", "2026-03-04T09:00:00+01:00"),
                                                             event("b@2", "2026-03-05T09:00:00+01:00"),
                                                             event("c@3", "2026-03-06T09:00:00+01:00")}))));
  EXPECT_EQ(same.body, R"({"added":0,"updated":0,"removed":0})");
  auto next = post("/api/plans/sync", dumpJson(window(from, to,
                                                        Json::array({event("a@1", "2026-03-04T09:00:00+01:00", "Retro"),
                                                             event("c@3", "2026-03-06T09:00:00+01:00"),
                                                             event("d@4", "2026-03-07T09:00:00+01:00")}))));
  EXPECT_EQ(next.body, R"({"added":1,"updated":1,"removed":1})");

  // A day later the window has moved on: yesterday's event is past, not gone.
  auto later = post("/api/plans/sync", dumpJson(window("2026-03-05T00:00:00+01:00", "2026-03-26T00:00:00+01:00",
                                                         Json::array({event("c@3", "2026-03-06T09:00:00+01:00"),
                                                              event("d@4", "2026-03-07T09:00:00+01:00")}))));
  EXPECT_EQ(later.body, R"({"added":0,"updated":0,"removed":0})");
  auto emptied = post("/api/plans/sync",
                      dumpJson(window("2026-03-05T00:00:00+01:00", "2026-03-26T00:00:00+01:00", Json::array())));
  EXPECT_EQ(emptied.body, R"({"added":0,"updated":0,"removed":2})");
}

TEST_F(SyncTest, AMalformedWindowIsRefused) {
  const std::string from = "2026-03-04T00:00:00+01:00", to = "2026-03-25T00:00:00+01:00";
  struct Case {
    Json body;
    const char* reason;
  };
  Json noStart = event("a@1", "2026-03-04T09:00:00+01:00");
  noStart.erase("start");
  Json badWith = event("a@1", "2026-03-04T09:00:00+01:00");
  badWith["with"] = Json::array({Json{{"name", 5}}});
  const std::vector<Case> cases = {
      {Json{{"source", "calendar"}, {"from", from}, {"to", to}}, "events is missing"},
      {window(to, from, Json::array()), "to must come after from"},
      {window(from, "2026-09-01T00:00:00Z", Json::array()), "the window is too long"},
      {Json{{"source", "mail"}, {"from", from}, {"to", to}, {"events", Json::array()}}, "source must be \"calendar\""},
      {window(from, to, Json::array({noStart})), "events[0].start is missing"},
      {window(from, to, Json::array({event("", "2026-03-04T09:00:00+01:00")})), "events[0].id is empty"},
      {window(from, to, Json::array({badWith})), "events[0].with[0].name must be a text"},
      {window(from, to, Json::array({Json("a@1")})), "events[0] must be an object"},
  };
  for (const Case& c : cases) {
    auto r = post("/api/plans/sync", dumpJson(c.body));
    EXPECT_EQ(r.code, 400) << c.reason;
    EXPECT_EQ(json(r).value("error", ""), c.reason);
  }
}

TEST_F(SyncTest, ExchangesAreKeptOnceAndIgnoredWhenMailIsOff) {
  auto first = post("/api/exchanges", dumpJson(mail(Json::array({exchange("m1", "Lunch?"), exchange("m2", "")}))));
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.body, R"({"kept":2,"again":0,"dropped":0})");
  auto again = post("/api/exchanges", dumpJson(mail(Json::array({exchange("m2", ""), exchange("m3", "Plans")}))));
  EXPECT_EQ(again.body, R"({"kept":1,"again":1,"dropped":0})");
  EXPECT_EQ(post("/api/exchanges", dumpJson(mail(Json::array()))).body, R"({"kept":0,"again":0,"dropped":0})");

  // What names something that must stay private is counted and never kept: by its
  // subject or by a party.
  Json fromSite = exchange("m6", "Receipt");
  fromSite["with"] = Json::array({"billing@onlyfans.com"});
  auto privacy = post("/api/exchanges", dumpJson(mail(Json::array({exchange("m5", "NSFW pictures"), fromSite,
                                                                   exchange("m7", "Minutes")}))));
  EXPECT_EQ(privacy.body, R"({"kept":1,"again":0,"dropped":2})");
  EXPECT_EQ(post("/api/exchanges", dumpJson(mail(Json::array({exchange("m5", "NSFW pictures")})))).body,
            R"({"kept":0,"again":0,"dropped":1})");

  ASSERT_EQ(post("/api/settings", R"({"ignoreMail":true})").code, 200);
  auto ignored = post("/api/exchanges", dumpJson(mail(Json::array({exchange("m4", "Hello")}))));
  EXPECT_EQ(ignored.code, 200);
  EXPECT_EQ(json(ignored)["ignored"], "mail is turned off in Settings → Observation");
  EXPECT_EQ(json(ignored)["kept"], 0);
}

TEST_F(SyncTest, AMalformedExchangeRefusesTheBatch) {
  Json noParty = exchange("m1", "x");
  noParty["with"] = Json::array();
  Json sideways = exchange("m1", "x");
  sideways["direction"] = "sideways";
  const std::vector<std::pair<Json, const char*>> cases = {
      {Json{{"exchanges", Json::array()}}, "source is missing"},
      {Json{{"source", {{"kind", "adapter"}, {"key", ""}}}, {"exchanges", Json::array()}}, "source.key is empty"},
      {mail(Json::array({noParty})), "exchanges[0].with is empty"},
      {mail(Json::array({sideways})), "exchanges[0].direction must be \"in\" or \"out\""},
      {mail(Json::array({exchange("m1", "x"), Json{{"id", "m2"}}})), "exchanges[1].channel is missing"},
  };
  for (const auto& [body, reason] : cases) {
    auto r = post("/api/exchanges", dumpJson(body));
    EXPECT_EQ(r.code, 400) << reason;
    EXPECT_EQ(json(r).value("error", ""), reason);
  }
  // Nothing of a refused batch was kept.
  EXPECT_EQ(post("/api/exchanges", dumpJson(mail(Json::array({exchange("m1", "x")})))).body,
            R"({"kept":1,"again":0,"dropped":0})");
}

TEST_F(SyncTest, TheTimelineShowsOneDaysMomentsAndEvents) {
  ASSERT_EQ(post("/api/moments", kMoment).code, 201);
  ASSERT_EQ(post("/api/plans/sync", dumpJson(window("2026-03-04T00:00:00+01:00", "2026-03-25T00:00:00+01:00",
                                                     Json::array({event("a@1", "2026-03-04T15:00:00+01:00")}))))
                .code,
            200);
  auto day = json(get("/api/timeline?from=2026-03-04T00:00:00%2B01:00&to=2026-03-05T00:00:00%2B01:00"));
  ASSERT_EQ(day["moments"].size(), 1u);
  EXPECT_EQ(day["moments"][0]["app"], "XTerm");
  ASSERT_EQ(day["events"].size(), 1u);
  EXPECT_EQ(day["events"][0]["id"], "a@1");
  auto other = json(get("/api/timeline?from=2026-03-05T00:00:00Z&to=2026-03-06T00:00:00Z"));
  EXPECT_TRUE(other["moments"].empty());
  EXPECT_EQ(get("/api/timeline?from=nope&to=2026-03-06T00:00:00Z").code, 400);
}

}  // namespace
}  // namespace lumetra::service::testing
