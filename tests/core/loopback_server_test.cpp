#include "core/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/eventually.h"

using namespace lumetra;
using lumetra::test::eventually;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connections whose serving waits for the client to speak, counting the ones begun and
// the ones ended.
struct Waiting {
  std::atomic<int> begun{0}, ended{0};
  LoopbackServer::Serve serve() {
    return [this](LoopbackServer::Socket& socket, std::stop_token) {
      ++begun;
      char c;
      boost::system::error_code ec;
      net::read(socket, net::buffer(&c, 1), ec);  // ends with the client or with stop()
      if (!ec) net::write(socket, net::buffer("served", 6), ec);
      ++ended;
    };
  }
};

tcp::socket connectTo(net::io_context& ioc, unsigned short port) {
  tcp::socket s(ioc);
  s.connect({net::ip::make_address_v4("127.0.0.1"), port});
  return s;
}

// What the server says after the client's one byte; empty when it closed unanswered.
std::string ask(tcp::socket& s) {
  boost::system::error_code ec;
  net::write(s, net::buffer("x", 1), ec);
  std::string got(6, '\0');
  const std::size_t n = net::read(s, net::buffer(got), ec);
  got.resize(n);
  return got;
}

}  // namespace

TEST(LoopbackServer, StopEndsConnectionsWaitingToRead) {
  Waiting w;
  auto server = LoopbackServer::start({}, w.serve());
  ASSERT_TRUE(server) << server.error().text;
  net::io_context ioc;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectTo(ioc, (*server)->port()));
  ASSERT_TRUE(eventually([&] { return w.begun == 3; }));
  EXPECT_EQ(w.ended, 0);
  (*server)->stop();  // returns once every connection's thread has ended
  EXPECT_EQ(w.ended, 3);
}

TEST(LoopbackServer, ConnectionsBeyondTheLimitAreClosedUnanswered) {
  Waiting w;
  auto server = LoopbackServer::start({.maxConnections = 1}, w.serve());
  ASSERT_TRUE(server) << server.error().text;
  net::io_context ioc;
  auto first = connectTo(ioc, (*server)->port());
  ASSERT_TRUE(eventually([&] { return w.begun == 1; }));
  auto second = connectTo(ioc, (*server)->port());
  EXPECT_EQ(ask(second), "");
  EXPECT_EQ(ask(first), "served");
  // The first one's place is free again once its thread has finished with it.
  EXPECT_TRUE(eventually([&] {
    auto next = connectTo(ioc, (*server)->port());
    return ask(next) == "served";
  }));
  EXPECT_EQ(w.begun, 2);
}

TEST(LoopbackServer, APortInUseIsAnError) {
  Waiting w;
  auto taken = LoopbackServer::start({}, w.serve());
  ASSERT_TRUE(taken) << taken.error().text;
  const auto port = (*taken)->port();
  auto again = LoopbackServer::start({.port = port}, w.serve());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with("listen on 127.0.0.1:" + std::to_string(port) + ": "))
      << again.error().text;
}
