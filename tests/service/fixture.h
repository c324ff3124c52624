#pragma once
// A service started in this process on 127.0.0.1 with its data in memory (or a folder),
// a clock the test moves, and an HTTP client to talk to it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/http.h"
#include "core/json.h"
#include "service/service.h"

namespace lumetra::service::testing {

inline constexpr const char* kMoment =
    R"({"at":"2026-03-04T09:05:00.5+01:00","device":"desk-mac","endedAt":"2026-03-04T09:06:10+01:00",)"
    R"("focus":{"at":"2026-03-04T09:05:00.5+01:00","app":"XTerm","bundleId":"xterm","title":"build"},)"
    R"("happened":"focus","source":"shell"})";

inline std::shared_ptr<Logger> quietLog() {
  return std::make_shared<Logger>([](std::string_view) {}, LogLevel::error);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Starts the service; the data stays in memory unless `options.dataDir` is set.
  void start(ServiceOptions options = {}) {
    options.now = [this] {
      std::lock_guard lock(clockMu_);
      return clock_;
    };
    auto s = Service::start(std::move(options), quietLog());
    ASSERT_TRUE(s.has_value()) << s.error().text;
    service_ = std::move(*s);
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(clockMu_);
    clock_ += d;
  }

  // One request; an error when no answer came within the time-out.
  Result<HttpResponse> attempt(std::string method, const std::string& path, std::string body = {},
                               Headers headers = {}, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    HttpClient client(HttpClient::Options(timeout, false));
    HttpRequest r;
    r.method = std::move(method);
    r.url = service_->url() + path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return client.send(r, {});
  }
  // One request that must be answered.
  HttpResponse send(std::string method, const std::string& path, std::string body = {}, Headers headers = {}) {
    auto a = attempt(std::move(method), path, std::move(body), std::move(headers));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text);
    return a ? *a : HttpResponse{};
  }
  static Headers form() {
    Headers h;
    h.set("Content-Type", "application/x-www-form-urlencoded");
    return h;
  }
  static Headers jsonType() {
    Headers h;
    h.set("Content-Type", "application/json");
    return h;
  }
  HttpResponse get(const std::string& path, Headers headers = {}) { return send("GET", path, {}, std::move(headers)); }
  HttpResponse post(const std::string& path, std::string body, Headers headers = {}) {
    if (!headers.has("Content-Type")) headers.set("Content-Type", "application/json");
    return send("POST", path, std::move(body), std::move(headers));
  }
  static Headers bearer(const std::string& token) {
    Headers h;
    h.set("Authorization", "Bearer " + token);
    return h;
  }
  static nlohmann::json parsed(std::string_view text) {
    auto j = parseJson(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j.value_or(nlohmann::json());
  }
  static nlohmann::json json(const HttpResponse& r) {
    auto j = parseJson(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(nlohmann::json());
  }
  // Everything stored, through the test surface (needs `testEndpoints`).
  nlohmann::json stored() { return json(get("/test/moments")); }

  // Starts a sign-in, allows its code on the verification form and takes the token.
  std::string signIn(const std::string& device = "desk-mac") {
    auto started = json(post("/api/app/signin", ""));
    const std::string code = started["userCode"].get<std::string>();
    auto allowed = send("POST", "/verify", "code=" + code + "&action=allow", form());
    EXPECT_EQ(allowed.code, 200) << allowed.body;
    auto token = post("/api/app/token", dumpJson(Json{{"deviceCode", started["deviceCode"]}, {"device", device}}));
    EXPECT_EQ(token.code, 200) << token.body;
    return json(token).value("token", "");
  }

  std::unique_ptr<Service> service_;

 private:
  std::mutex clockMu_;
  SysTime clock_ = SysTime(std::chrono::seconds(1'780'000'000));
};

}  // namespace lumetra::service::testing
