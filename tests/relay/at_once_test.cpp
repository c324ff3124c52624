// A message's pieces written at once over a plain connection: what the socket didn't take
// is left in the pieces, exactly, for the asynchronous write that follows; a connection
// that failed says so.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "relay/at_once.h"

namespace lumetra::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A connection on 127.0.0.1 with small buffers on both ends: `from` writes, `to` reads.
struct Connection {
  asio::io_context io;
  PlainStream from{io.get_executor()};
  PlainStream to{io.get_executor()};

  Connection() {
    Acceptor acceptor(io.get_executor());
    acceptor.open(tcp::v4());
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    from.open(tcp::v4());
    from.set_option(asio::socket_base::send_buffer_size(4096));
    from.connect(acceptor.local_endpoint());
    acceptor.accept(to);
    from.non_blocking(true);
  }
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(WriteNow, LeavesExactlyWhatTheSocketDidntTake) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // of the pieces, in order
    bool allAtOnce;
  };
  const Case cases[] = {
      {"a header alone", {180}, true},
      {"a header, a chunk's size line, a piece, its end", {200, 6, 1024, 2}, true},
      {"empty pieces among others", {0, 100, 0, 5}, true},
      {"more than the buffers hold, in one piece", {8 << 20}, false},
      {"more than the buffers hold, over several pieces", {300, 6, 4 << 20, 2, 4 << 20, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    std::size_t total = 0;
    for (std::size_t size : c.sizes) total += size;
    const std::string data = pattern(total);
    std::vector<asio::const_buffer> pieces;
    std::size_t at = 0;
    for (std::size_t size : c.sizes) {
      pieces.push_back(asio::buffer(data.data() + at, size));
      at += size;
    }
    std::span<asio::const_buffer> unsent(pieces);
    error_code ec;
    const bool over = writeNow(conn.from, unsent, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(over, c.allAtOnce);

    // What went is what the other end reads up to the end of the connection.
    conn.from.shutdown(tcp::socket::shutdown_send);
    std::string received;
    error_code rec;
    asio::read(conn.to, asio::dynamic_buffer(received), rec);
    EXPECT_EQ(rec, asio::error::eof);
    std::string left;
    for (const asio::const_buffer& b : unsent) left.append(static_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(received.size() + left.size(), total);
    EXPECT_TRUE(received + left == data);
    if (over) {
      EXPECT_EQ(received.size(), total);
    } else {
      EXPECT_GT(received.size(), 0u);
      ASSERT_FALSE(unsent.empty());
      EXPECT_GT(unsent.front().size(), 0u);
    }
  }
}

TEST(WriteNow, AConnectionTheOtherEndResetIsAFailure) {
  Connection conn;
  conn.to.set_option(asio::socket_base::linger(true, 0));
  conn.to.close();
  const std::string data = pattern(1000);
  error_code ec;
  bool over = false;
  // The reset may come back only once a first send has gone.
  for (int attempt = 0; attempt < 3 && !ec; ++attempt) {
    std::array<asio::const_buffer, 1> pieces{asio::buffer(data)};
    std::span<asio::const_buffer> unsent(pieces);
    over = writeNow(conn.from, unsent, ec);
  }
  EXPECT_TRUE(over);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace lumetra::relay
