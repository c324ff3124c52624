// The desk's live stream of moments (server-sent events), read off a raw socket.
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "fixture.h"

namespace lumetra::service::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One open stream: the request is sent at once, then what arrives is collected.
class StreamReader {
 public:
  StreamReader(unsigned short port, const std::string& target, const std::string& extraHeaders = {}) {
    socket_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" +
                            extraHeaders + "\r\n";
    net::write(socket_, net::buffer(req));
  }

  // Reads until `text` has arrived or the time is up; true when it arrived.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return false;
    }
    return true;
  }
  // True when the server closed the stream within the time.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(net::buffer(buf), ec);
      if (ec) return true;
      received_.append(buf, n);
    }
  }
  const std::string& received() const { return received_; }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(buf), ec);
    if (ec) return false;
    received_.append(buf, n);
    return true;
  }

  net::io_context ioc_;
  tcp::socket socket_{ioc_};
  std::string received_;
};

class StreamTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.heartbeat = 100ms;
    o.testEndpoints = true;
    start(o);
  }
  std::string moment(const std::string& title) {
    auto m = parsed(kMoment);
    m["focus"]["title"] = title;
    return m.dump();
  }
};

TEST_F(StreamTest, NewMomentsArriveAsEvents) {
  ASSERT_EQ(post("/api/moments", moment("before")).code, 201);
  StreamReader stream(service_->port(), "/api/moments/stream");
  ASSERT_TRUE(stream.waitFor("retry: 3000"));
  EXPECT_THAT(stream.received(), HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(stream.received(), HasSubstr("Transfer-Encoding: chunked"));
  ASSERT_EQ(post("/api/moments", moment("first")).code, 201);
  ASSERT_EQ(post("/api/moments", moment("second")).code, 201);
  ASSERT_TRUE(stream.waitFor("\"title\":\"second\""));
  const std::string& got = stream.received();
  // Only what came after the stream opened, in order, each with its id.
  EXPECT_THAT(got, ::testing::Not(HasSubstr("\"before\"")));
  EXPECT_THAT(got, HasSubstr("id: 2\nevent: moment\ndata: {\"id\":2,"));
  EXPECT_LT(got.find("\"first\""), got.find("\"second\""));
  // The test surface counts what each stream carried (counted once a write has finished,
  // which may be just after the reader has it).
  auto streams = json(get("/test/streams"));
  for (int i = 0; i < 100 && streams.size() == 1 && streams[0]["sent"] != 2; ++i) {
    std::this_thread::sleep_for(20ms);
    streams = json(get("/test/streams"));
  }
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["sent"], 2);
  EXPECT_EQ(streams[0]["open"], true);
  EXPECT_EQ(streams[0]["carriedToken"], false);
}

TEST_F(StreamTest, AReconnectingPageGetsWhatItMissed) {
  for (const char* t : {"one", "two", "three"}) ASSERT_EQ(post("/api/moments", moment(t)).code, 201);
  StreamReader after(service_->port(), "/api/moments/stream?after=1");
  ASSERT_TRUE(after.waitFor("\"three\""));
  EXPECT_THAT(after.received(), ::testing::Not(HasSubstr("\"one\"")));
  EXPECT_THAT(after.received(), HasSubstr("\"two\""));
  // The browser's own mark wins over the address it reconnects to.
  StreamReader resumed(service_->port(), "/api/moments/stream?after=0", "Last-Event-ID: 2\r\n");
  ASSERT_TRUE(resumed.waitFor("\"three\""));
  EXPECT_THAT(resumed.received(), ::testing::Not(HasSubstr("\"two\"")));
}

TEST_F(StreamTest, AnIdleStreamSaysItIsStillThereAndEndsWithTheService) {
  StreamReader stream(service_->port(), "/api/moments/stream");
  ASSERT_TRUE(stream.waitFor(": still here\n\n"));
  const auto before = std::chrono::steady_clock::now();
  std::thread stopper([this] { service_->stop(); });
  EXPECT_TRUE(stream.closedWithin(3000ms));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2000ms);
}

TEST_F(StreamTest, ManyStreamsAndUploadsAtOnce) {
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<StreamReader>(service_->port(), "/api/moments/stream?after=0"));
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < 10; ++i) {
        auto r = post("/api/moments", moment("w" + std::to_string(w) + "-" + std::to_string(i)));
        EXPECT_EQ(r.code, 201);
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& s : streams) {
    ASSERT_TRUE(s->waitFor("id: 40\n"));
    // Each moment once, ids in order.
    std::size_t at = 0;
    for (int id = 1; id <= 40; ++id) {
      const std::size_t next = s->received().find("id: " + std::to_string(id) + "\n", at);
      ASSERT_NE(next, std::string::npos) << id;
      at = next;
    }
  }
}

}  // namespace
}  // namespace lumetra::service::testing
