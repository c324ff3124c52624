#pragma once
// A relay in front of a local service, with the stored token and the signed-out calls
// under the test's control. After each test no connection may be left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay/relay.h"
#include "support/relay_page.h"
#include "support/relay_upstream.h"

namespace lumetra::test {

class RelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (relay_) {
      EXPECT_TRUE(eventually([&] {
        auto c = relay_->counts();
        return c.clients == 0 && c.services == 0 && c.buffered == 0;
      })) << "connections left: " << relay_->counts().clients << " from the page, " << relay_->counts().services
          << " to the service, holding " << relay_->counts().buffered << " bytes";
    }
    relay_.reset();
  }

  // Starts the relay for the service address; fails the test when it can't.
  void start(const std::string& service, const std::string& caFile = {}) {
    RelayOptions options;
    options.service = service;
    options.token = [this] {
      std::lock_guard lock(mu_);
      return token_;
    };
    options.signedOut = [this] { signedOut_.fetch_add(1); };
    options.caFile = caFile;
    options.log = log_;
    auto relay = startRelay(std::move(options));
    ASSERT_TRUE(relay.has_value()) << relay.error().text;
    relay_ = std::move(*relay);
  }

  void setToken(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

  unsigned short port() const { return static_cast<unsigned short>(std::stoi(host().substr(host().rfind(':') + 1))); }
  std::string host() const { return relay_->page().substr(std::string("http://").size()); }
  std::string page() const { return relay_->page(); }

  // The window's key as the web view presents it: "name=value".
  std::string key() const { return relay_->key().name + "=" + relay_->key().value; }
  // Its header line, for requests written out by hand.
  std::string keyLine() const { return "Cookie: " + key() + "\r\n"; }

  // A request from the window's page to the relay: the relay's host and the window's key.
  std::string request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                      std::string_view body = {}) const {
    HeaderList withKey{{"Cookie", key()}};
    withKey.insert(withKey.end(), headers.begin(), headers.end());
    return rawRequest(method, target, host(), withKey, body);
  }
  // The same from anyone else: the right host, but no key.
  std::string keyless(std::string_view method, std::string_view target, const HeaderList& headers = {},
                      std::string_view body = {}) const {
    return rawRequest(method, target, host(), headers, body);
  }

  // Sends one request on a new connection and reads its answer.
  std::optional<Answer> once(const std::string& raw, bool head = false) const {
    PageClient client(port());
    if (!client.send(raw)) return std::nullopt;
    return client.answer(head);
  }

  // Services that break off before their answer has begun, each behind a relay of its own,
  // plain or over TLS: the page gets the relay's 502 telling what went wrong.
  void expectEachMisbehaviourIs502(const std::optional<Upstream::Tls>& tls = std::nullopt,
                                   const std::string& caFile = {}) {
    const auto writes = [](std::string bytes) {
      return [bytes](ServiceExchange& ex) {
        ex.write(bytes);
        ex.close();
      };
    };
    struct Case {
      std::string name;
      Upstream::Handler handler;
      std::string says;  // how the 502's text goes on after "The service isn't reachable: "
    };
    const Case cases[] = {
        {"hangs up before answering", [](ServiceExchange& ex) { ex.close(); },
         "read answer: the connection was closed"},
        {"resets before answering", [](ServiceExchange& ex) { ex.reset(); }, "read answer: "},
        {"hangs up within the header", writes("HTTP/1.1 200 OK\r\nContent-"), "read answer: the connection was closed"},
        {"answer header too large", writes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n"),
         "read answer: header limit exceeded"},
        {"answer that isn't HTTP", writes("SSH-2.0-OpenSSH_9.2\r\n\r\n"), "read answer: "},
        {"switches protocols unasked",
         writes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"),
         "the service switched protocols unasked"},
        {"unknown transfer coding", writes("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"),
         "unsupported transfer encoding"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Upstream service(c.handler, tls);
      start(service.address(), caFile);
      auto answer = once(request("GET", "/desk"));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 502);
      EXPECT_TRUE(answer->body.starts_with("The service isn't reachable: " + c.says)) << answer->body;
      EXPECT_TRUE(answer->body.ends_with("\n")) << answer->body;
      EXPECT_EQ(service.seen().size(), 1u);
      TearDown();
    }
  }

  std::unique_ptr<Relay> relay_;
  std::atomic<int> signedOut_{0};
  std::shared_ptr<Logger> log_;  // the relay's developer records, when a test sets it

 private:
  std::mutex mu_;
  std::string token_;
};

}  // namespace lumetra::test
