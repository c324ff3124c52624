// One pass of the calendar sync against a local service: the window, the body, the
// answers and their messages.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "calendar_fixture.h"
#include "shell/calendar_sync.h"

using namespace lumetra;
using namespace lumetra::test;
using lumetra::test::Reply;
using lumetra::test::Request;
using nlohmann::json;

namespace {

SysTime at(const char* text) { return *parseTime(text); }

class CalendarSend : public CalendarTest {
 protected:
  void answer(Reply reply) {
    server.route("/api/plans/sync", [reply](const Request&) { return reply; });
  }
  Result<std::string> pass(const char* now = "2030-03-06T12:00:00Z") {
    return calendarApp().calendar().pass(ctx(), at(now));
  }
  json sentBody() {
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? json() : json::parse(requests.back().body);
  }
};

TEST_F(CalendarSend, NoEventsStillSendsTheWindowAndAnEmptyList) {
  ScopedZone zone("UTC");
  platform->setCalendarEvents("[]");
  answer(Reply(200, R"({"added":0,"updated":0,"removed":0})"));
  auto message = pass();
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(*message, "Calendar: 0 events in the next 21 days, up to date.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/plans/sync");
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].headers.has("Authorization"));
  EXPECT_EQ(json::parse(requests[0].body), (json{{"source", "calendar"},
                                                 {"from", "2030-03-06T00:00:00Z"},
                                                 {"to", "2030-03-27T00:00:00Z"},
                                                 {"events", json::array()}}));
}

// With no calendar found on this computer, the empty list is still sent, and the message
// says where the calendars were looked for.
TEST_F(CalendarSend, NoCalendarFoundSaysWhereItLooked) {
  ScopedZone zone("UTC");
  const char* note = "no calendar found; looked for Thunderbird (~/.thunderbird) and KOrganizer (std.ics)";
  const struct {
    const char* answer;
    const char* message;
  } cases[] = {
      {"{}", "Calendar: no calendar found; looked for Thunderbird (~/.thunderbird) and KOrganizer (std.ics). "
             "0 events in the next 21 days, up to date."},
      {R"({"removed":3})", "Calendar: no calendar found; looked for Thunderbird (~/.thunderbird) and KOrganizer "
                           "(std.ics). 0 events in the next 21 days (0 new, 3 gone)."},
  };
  for (const auto& c : cases) {
    server.clearRecords();
    platform->setCalendarEvents("[]", note);
    answer(Reply(200, c.answer));
    auto message = pass();
    ASSERT_TRUE(message) << message.error().text;
    EXPECT_EQ(*message, c.message);
    EXPECT_EQ(sentBody()["events"], json::array());
  }
}

TEST_F(CalendarSend, CountsMatchedInAnyLetterCase) {
  ScopedZone zone("UTC");
  platform->setCalendarEvents("[]");
  struct Case {
    const char* answer;
    const char* message;
  };
  const Case cases[] = {
      {R"({"removed":3})", "Calendar: 0 events in the next 21 days (0 new, 3 gone)."},
      {R"({"ADDED":2,"Removed":1})", "Calendar: 0 events in the next 21 days (2 new, 1 gone)."},
      {R"({"updated":9})", "Calendar: 0 events in the next 21 days, up to date."},
      {R"({"added":"2","removed":4})", "Calendar: 0 events in the next 21 days (0 new, 4 gone)."},
      {"not json", "Calendar: 0 events in the next 21 days, up to date."},
      {"", "Calendar: 0 events in the next 21 days, up to date."},
  };
  for (const auto& c : cases) {
    answer(Reply(200, c.answer));
    auto message = pass();
    ASSERT_TRUE(message) << c.answer;
    EXPECT_EQ(*message, c.message) << c.answer;
  }
}

TEST_F(CalendarSend, EventsInTheLocalZoneWithAtMost100Participants) {
  ScopedZone zone("America/New_York");
  json with = json::array();
  for (int i = 1; i <= 150; ++i) with.push_back({{"name", "P" + std::to_string(i)}, {"email", std::to_string(i) + "@x"}});
  json events = json::array();
  events.push_back({{"id", "a@1899018000"}, {"title", "Review"}, {"start", 1899018000123LL}, {"end", 1899019800000LL},
                    {"allDay", false}, {"calendar", "Work"}, {"location", "Room 4"}, {"with", with}});
  events.push_back({{"id", "b@1899100800"}, {"title", ""}, {"start", 1899100800000LL}, {"allDay", true},
                    {"calendar", ""}, {"location", ""}, {"with", json::array()}});
  platform->setCalendarEvents(events.dump());
  answer(Reply(200, R"({"added":2})"));
  auto message = pass();
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(*message, "Calendar: 2 events in the next 21 days (2 new, 0 gone).");

  const json body = sentBody();
  ASSERT_EQ(body["events"].size(), 2u);
  const json& first = body["events"][0];
  EXPECT_EQ(first["start"], "2030-03-06T04:00:00.123-05:00");
  EXPECT_EQ(first["end"], "2030-03-06T04:30:00-05:00");
  ASSERT_EQ(first["with"].size(), 100u);
  EXPECT_EQ(first["with"][0], (json{{"name", "P1"}, {"email", "1@x"}}));
  EXPECT_EQ(first["with"][99], (json{{"name", "P100"}, {"email", "100@x"}}));
  EXPECT_EQ(first, (json{{"id", "a@1899018000"}, {"title", "Review"}, {"start", "2030-03-06T04:00:00.123-05:00"},
                         {"end", "2030-03-06T04:30:00-05:00"}, {"allDay", false}, {"calendar", "Work"},
                         {"location", "Room 4"}, {"with", first["with"]}}));
  // No end, no participants: neither key.
  EXPECT_EQ(body["events"][1], (json{{"id", "b@1899100800"}, {"title", ""}, {"start", "2030-03-07T03:00:00-05:00"},
                                     {"allDay", true}, {"calendar", ""}, {"location", ""}}));
}

TEST_F(CalendarSend, TimesFarOutsideTheUsualRangeStillMakeAPass) {
  ScopedZone zone("UTC");
  platform->setCalendarEvents(R"([{"id":"x","start":9223372036854775807,"end":-9223372036854775807}])");
  answer(Reply(200, "{}"));
  auto message = pass();
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(*message, "Calendar: 1 events in the next 21 days, up to date.");
}

TEST_F(CalendarSend, TheWindowStartsAtTodaysLocalMidnight) {
  struct Case {
    const char* zone;
    const char* now;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      // A minute before midnight is still today.
      {"Europe/Berlin", "2030-03-06T23:59:00+01:00", "2030-03-06T00:00:00+01:00", "2030-03-27T00:00:00+01:00"},
      {"Europe/Berlin", "2030-03-07T00:00:00+01:00", "2030-03-07T00:00:00+01:00", "2030-03-28T00:00:00+01:00"},
      // Summer time begins inside the window (an hour shorter), or ends (an hour longer).
      {"Europe/Berlin", "2030-03-25T12:00:00+01:00", "2030-03-25T00:00:00+01:00", "2030-04-15T00:00:00+02:00"},
      {"Europe/Berlin", "2030-10-20T08:00:00+02:00", "2030-10-20T00:00:00+02:00", "2030-11-10T00:00:00+01:00"},
      {"America/New_York", "2030-03-06T23:59:59.999-05:00", "2030-03-06T00:00:00-05:00", "2030-03-27T00:00:00-04:00"},
      {"UTC", "2030-12-31T23:59:00Z", "2030-12-31T00:00:00Z", "2031-01-21T00:00:00Z"},
  };
  platform->setCalendarEvents("[]");
  answer(Reply(200, "{}"));
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    server.clearRecords();
    const std::size_t asked = platform->calendarRanges().size();
    ASSERT_TRUE(pass(c.now)) << c.now;
    const json body = sentBody();
    EXPECT_EQ(body["from"], c.from) << c.zone << " " << c.now;
    EXPECT_EQ(body["to"], c.to) << c.zone << " " << c.now;
    // The platform is asked for the same window, in whole seconds.
    const auto ranges = platform->calendarRanges();
    ASSERT_EQ(ranges.size(), asked + 1);
    EXPECT_EQ(ranges.back().first, std::chrono::floor<std::chrono::seconds>(at(c.from)).time_since_epoch().count());
    EXPECT_EQ(ranges.back().second, std::chrono::floor<std::chrono::seconds>(at(c.to)).time_since_epoch().count());
  }
}

TEST_F(CalendarSend, RefusalsAndFailures) {
  ScopedZone zone("UTC");
  platform->setCalendarEvents("[]");
  struct Case {
    Reply reply;
    const char* error;
  };
  Reply teapot(418, "\n  short and stout \t\n");
  teapot.reason = "I'm a teapot";
  const Case cases[] = {
      {Reply(401, "sign in"), "this computer needs to sign in first"},
      {Reply(500, "  boom \n"), "the service said 500 Internal Server Error: boom"},
      // Nothing of the body to show: the form stays "<status line>: ".
      {Reply(503, ""), "the service said 503 Service Unavailable: "},
      {Reply(400, " \t\n"), "the service said 400 Bad Request: "},
      {Reply(500, "bad \xc3( byte\xff"), "the service said 500 Internal Server Error: bad \uFFFD( byte\uFFFD"},
      {teapot, "the service said 418 I'm a teapot: short and stout"},
      {Reply(302, "moved"), "the service said 302 Found: moved"},
      {Reply(422, std::string(1000, 'x')), nullptr},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    auto r = pass();
    ASSERT_FALSE(r) << c.reply.status;
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().text, c.error);
    } else {
      // At most the first 300 bytes of the body.
      EXPECT_EQ(r.error().text, "the service said 422 Unprocessable Entity: " + std::string(300, 'x'));
    }
  }
}

TEST_F(CalendarSend, NoAnswerNoEventsAndABadAddress) {
  ScopedZone zone("UTC");
  // Nothing listens on the port.
  unsigned short port;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  options.service = "http://127.0.0.1:" + std::to_string(port);
  platform->setCalendarEvents("[]");
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "couldn't reach the service");

  platform->setCalendarEvents(std::nullopt);
  auto unread = pass();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text, "couldn't read events");

  platform->setCalendarEvents(R"({"not":"a list"})");
  auto undecoded = pass();
  ASSERT_FALSE(undecoded);
  EXPECT_EQ(undecoded.error().text, "json: cannot decode object into the event list");
}

TEST_F(CalendarSend, AMalformedServiceAddressIsNotSent) {
  options.service = "lumetra";
  platform->setCalendarEvents("[]");
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid service address \"lumetra/api/plans/sync\"");
}

TEST_F(CalendarSend, CarriesTheSignIn) {
  ScopedZone zone("UTC");
  ASSERT_TRUE(signinStore().save(server.url(), "tok-123", "Ada", ""));
  platform->setCalendarEvents("[]");
  answer(Reply(200, "{}"));
  ASSERT_TRUE(pass());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer tok-123");
}

}  // namespace
