#pragma once
// A certificate authority made for one test run with the openssl tool, and certificates
// it signed for a local TLS service. Everything lives in a temporary folder that is
// removed with the object; no key is ever kept.
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace lumetra::test {

class TestAuthority {
 public:
  // Makes the authority and two server certificates: one for "localhost" and 127.0.0.1,
  // one for "other.example" only.
  static Result<std::unique_ptr<TestAuthority>> make();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  std::string caFile() const { return (dir_ / "ca.pem").string(); }
  std::string certFile() const { return (dir_ / "local.pem").string(); }
  std::string keyFile() const { return (dir_ / "local.key").string(); }
  std::string otherCertFile() const { return (dir_ / "other.pem").string(); }
  std::string otherKeyFile() const { return (dir_ / "other.key").string(); }

 private:
  explicit TestAuthority(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace lumetra::test
