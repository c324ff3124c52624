// A service on "https": the relay checks its certificate against the trusted authorities
// and its name, and then relays as over plain HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_fixture.h"
#include "support/relay_tls.h"

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class RelayTlsTest : public RelayTest {
 protected:
  static void SetUpTestSuite() {
    auto made = TestAuthority::make();
    ASSERT_TRUE(made.has_value()) << made.error().text;
    ca_ = std::move(*made).release();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  static Upstream::Handler echoService() {
    return [](ServiceExchange& ex) {
      const auto& r = ex.request();
      ex.reply(200, {{"Set-Cookie", "s=1"}, {"Location", "https://127.0.0.1:1/x"}},
               r.method + " " + r.target + " " + r.header("Host") + " " + r.header("Authorization") + " " +
                   std::to_string(r.body.size()));
    };
  }

  static TestAuthority* ca_;
};

TestAuthority* RelayTlsTest::ca_ = nullptr;

TEST_F(RelayTlsTest, RelaysToATrustedService) {
  ASSERT_NE(ca_, nullptr);
  Upstream service(echoService(), Upstream::Tls{ca_->certFile(), ca_->keyFile()});
  const std::string port = std::to_string(service.port());
  for (const std::string& address : {"https://127.0.0.1:" + port, "https://localhost:" + port + "/base"}) {
    start(address, ca_->caFile());
    setToken("tls-token");
    PageClient client(this->port());
    ASSERT_TRUE(client.send(request("GET", "/desk")));
    auto get = client.answer();
    ASSERT_TRUE(get) << address;
    EXPECT_EQ(get->status, 200) << get->body;
    std::string host = address.substr(std::string("https://").size());
    host = host.substr(0, host.find('/'));
    std::string path = address.ends_with("/base") ? "/base/desk" : "/desk";
    EXPECT_EQ(get->body, "GET " + path + " " + host + " Bearer tls-token 0");
    EXPECT_EQ(get->count("Set-Cookie"), 0u);

    const std::string upload(3 << 20, 'u');
    ASSERT_TRUE(client.send(request("POST", "/up", {{"Origin", page()}}, upload)));
    auto post = client.answer();
    ASSERT_TRUE(post);
    EXPECT_THAT(post->body, HasSubstr(" " + std::to_string(upload.size())));
    client.reset();
    TearDown();
  }
}

TEST_F(RelayTlsTest, RefusesAServiceItCannotTrust) {
  ASSERT_NE(ca_, nullptr);
  Upstream trusted(echoService(), Upstream::Tls{ca_->certFile(), ca_->keyFile()});
  Upstream misnamed(echoService(), Upstream::Tls{ca_->otherCertFile(), ca_->otherKeyFile()});
  struct Case {
    std::string address;
    std::string caFile;
  };
  const Case cases[] = {
      {trusted.address(), ""},               // its authority isn't trusted
      {misnamed.address(), ca_->caFile()},   // trusted, but not for 127.0.0.1
      {"https://localhost:" + std::to_string(misnamed.port()), ca_->caFile()},
  };
  for (const auto& c : cases) {
    start(c.address, c.caFile);
    auto answer = once(request("GET", "/desk"));
    ASSERT_TRUE(answer) << c.address;
    EXPECT_EQ(answer->status, 502) << c.address;
    EXPECT_THAT(answer->body, StartsWith("The service isn't reachable: secure connection to "));
    EXPECT_THAT(answer->body, HasSubstr("certificate verify failed"));
    TearDown();
  }
  EXPECT_TRUE(trusted.seen().empty());
  EXPECT_TRUE(misnamed.seen().empty());
}

TEST_F(RelayTlsTest, MisbehavingServicesAre502) {
  ASSERT_NE(ca_, nullptr);
  expectEachMisbehaviourIs502(Upstream::Tls{ca_->certFile(), ca_->keyFile()}, ca_->caFile());
}

TEST_F(RelayTlsTest, AMissingAuthorityFileStopsTheStart) {
  RelayOptions options;
  options.service = "https://127.0.0.1:1";
  options.caFile = "/nonexistent/ca.pem";
  auto relay = startRelay(std::move(options));
  ASSERT_FALSE(relay.has_value());
  EXPECT_THAT(relay.error().text, StartsWith("couldn't load the certificate authorities"));
}

}  // namespace
}  // namespace lumetra::test
