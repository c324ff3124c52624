// Bodies through the relay as they come: server-sent events, large uploads and downloads,
// chunked and fixed-length, and answers whose end is the end of the connection.
#include <gtest/gtest.h>

#include <semaphore>
#include <string>

#include "relay_fixture.h"

namespace lumetra::test {
namespace {

constexpr std::size_t kTenMegabytes = 10 * 1000 * 1000;

// Bytes that differ from piece to piece, so that a lost or repeated piece shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

TEST_F(RelayTest, EventsArriveAsTheyAreWritten) {
  // Each event is written only after the page has received the one before: an event held
  // back anywhere on the way stops the stream and the test fails.
  constexpr int kEvents = 5;
  std::counting_semaphore<kEvents> received(0);
  std::atomic<bool> allWritten = false;
  Upstream service([&](ServiceExchange& ex) {
    if (ex.request().target == "/chunked") {
      ex.beginChunked(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
    } else {  // an answer that ends when the connection does
      ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    }
    for (int i = 0; i < kEvents; ++i) {
      std::string event = "data: event " + std::to_string(i) + "\n\n";
      if (ex.request().target == "/chunked" ? !ex.chunk(event) : !ex.write(event)) return;
      if (!received.try_acquire_for(std::chrono::seconds(10))) return;
    }
    allWritten = true;
    if (ex.request().target == "/chunked") ex.endChunked();
    ex.close();
  });
  start(service.address());
  for (const char* target : {"/chunked", "/until-close"}) {
    allWritten = false;
    PageClient client(port());
    ASSERT_TRUE(client.send(request("GET", target, {{"Accept", "text/event-stream"}})));
    client.begin();
    for (int i = 0; i < kEvents; ++i) {
      std::string want = "data: event " + std::to_string(i) + "\n\n";
      ASSERT_TRUE(client.receive([&](const Answer& a) { return a.body.find(want) != std::string::npos; }))
          << target << " event " << i;
      EXPECT_EQ(client.current().header("Content-Type"), "text/event-stream");
      received.release();
    }
    EXPECT_TRUE(client.receive([&](const Answer&) { return client.done(); })) << target;
    EXPECT_TRUE(allWritten.load());
  }
}

TEST_F(RelayTest, TenMegabyteUploadsPassWhole) {
  const std::string body = pattern(kTenMegabytes);
  Upstream service([&](ServiceExchange& ex) {
    const auto& got = ex.request().body;
    ex.reply(200, {}, got == body ? "same" : "differs: " + std::to_string(got.size()));
  });
  start(service.address());
  PageClient client(port());
  // Fixed length.
  ASSERT_TRUE(client.send(request("POST", "/upload", {{"Origin", page()}}, body)));
  auto fixed = client.answer();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->body, "same");
  EXPECT_EQ(service.seen().back().header("Content-Length"), std::to_string(kTenMegabytes));
  // Chunked, in uneven chunks.
  std::string chunked = "POST /upload HTTP/1.1\r\nHost: " + host() + "\r\n" + keyLine() + "Origin: " + page() +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size * 3 % 900001 + 1) {
    size = std::min(size, body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    chunked += line + body.substr(at, size) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(client.send(chunked));
  auto streamed = client.answer();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "same");
  EXPECT_EQ(service.seen().back().header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(service.accepted(), 1u);
}

TEST_F(RelayTest, TenMegabyteDownloadsStreamThrough) {
  const std::string body = pattern(kTenMegabytes);
  std::binary_semaphore firstPart(0);
  Upstream service([&](ServiceExchange& ex) {
    if (ex.request().target == "/fixed") {
      ex.reply(200, {{"Content-Type", "application/octet-stream"}}, body);
      return;
    }
    // Half, then the rest only once the page has had a megabyte: the relay must pass the
    // body on while it is still coming.
    ex.beginChunked(200, {{"Content-Type", "application/octet-stream"}});
    const std::size_t half = body.size() / 2;
    for (std::size_t at = 0; at < half; at += 100000) ex.chunk(std::string_view(body).substr(at, std::min<std::size_t>(100000, half - at)));
    (void)firstPart.try_acquire_for(std::chrono::seconds(10));
    ex.chunk(std::string_view(body).substr(half));
    ex.endChunked();
  });
  start(service.address());
  PageClient client(port());
  ASSERT_TRUE(client.send(request("GET", "/chunked")));
  client.begin();
  ASSERT_TRUE(client.receive([](const Answer& a) { return a.body.size() >= 1000000; }));
  // A body of unknown length that brings much at once passes through whole pieces.
  EXPECT_GE(relay_->counts().buffered, 64 * 1024u);
  firstPart.release();
  ASSERT_TRUE(client.receive([&](const Answer&) { return client.done(); }));
  EXPECT_EQ(client.current().body.size(), body.size());
  EXPECT_TRUE(client.current().body == body);
  EXPECT_EQ(client.current().header("Transfer-Encoding"), "chunked");

  ASSERT_TRUE(client.send(request("GET", "/fixed")));
  auto fixed = client.answer();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->header("Content-Length"), std::to_string(kTenMegabytes));
  EXPECT_TRUE(fixed->body == body);
}

TEST_F(RelayTest, AnswersForAnOldPageEndWithTheConnection) {
  Upstream service([](ServiceExchange& ex) {
    ex.beginChunked(200);
    ex.chunk("part one, ");
    ex.chunk("part two");
    ex.endChunked();
  });
  start(service.address());
  PageClient client(port());
  ASSERT_TRUE(client.send("GET /old HTTP/1.0\r\nHost: " + host() + "\r\n" + keyLine() + "\r\n"));
  auto answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "part one, part two");
  EXPECT_EQ(answer->count("Transfer-Encoding"), 0u);
  EXPECT_FALSE(answer->keepAlive);
  EXPECT_TRUE(client.closed());
}

// A stream that carries a few bytes now and then holds buffers of about their size for as
// long as it is open, and they grow when more comes at once: an event stream (chunked, and
// ending with the connection) and then a websocket, with what passed checked whole.
TEST_F(RelayTest, StreamsHoldBuffersOfWhatTheyCarry) {
  // The two connections' room for a header, and a small piece in each direction.
  constexpr std::size_t kSmall = 16 * 1024;
  // A websocket's two small pieces, and no room for headers that no longer come.
  constexpr std::size_t kTunnel = 4 * 1024;
  const std::string events = "data: 0\n\ndata: 1\n\ndata: 2\n\n";
  const std::string large = pattern(1000000);
  std::binary_semaphore more(0);
  Upstream service([&](ServiceExchange& ex) {
    if (ex.request().target == "/socket") {
      ex.websocketEcho();
      return;
    }
    const bool chunked = ex.request().target == "/chunked";
    if (chunked) {
      ex.beginChunked(200, {{"Content-Type", "text/event-stream"}});
    } else {
      ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    }
    auto send = [&](std::string_view part) { return chunked ? ex.chunk(part) : ex.write(part); };
    for (std::size_t at = 0; at < events.size(); at += 9) {
      if (!send(std::string_view(events).substr(at, 9))) return;
    }
    if (!more.try_acquire_for(std::chrono::seconds(10)) || !send(large)) return;
    if (chunked) ex.endChunked();
    ex.close();
  });
  start(service.address());
  for (const char* target : {"/chunked", "/until-close"}) {
    SCOPED_TRACE(target);
    PageClient client(port());
    ASSERT_TRUE(client.send(request("GET", target, {{"Accept", "text/event-stream"}})));
    client.begin();
    ASSERT_TRUE(client.receive([&](const Answer& a) { return a.body == events; }));
    EXPECT_LE(relay_->counts().buffered, kSmall);
    more.release();
    ASSERT_TRUE(client.receive([&](const Answer&) { return client.done(); }));
    EXPECT_TRUE(client.current().body == events + large) << client.current().body.size() << " bytes";
  }

  PageClient socket(port());
  ASSERT_TRUE(socket.send(request("GET", "/socket",
                                  {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Origin", page()}})));
  auto switched = socket.answer();
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 101);
  for (std::size_t size : {5, 3000, 200, 4000}) {
    const std::string text = pattern(size);
    ASSERT_TRUE(socket.sendText(text));
    EXPECT_EQ(socket.readText(), text) << size;
    if (size == 5) {
      EXPECT_LE(relay_->counts().buffered, kTunnel);
    }
  }
}

}  // namespace
}  // namespace lumetra::test
