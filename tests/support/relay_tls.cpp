#include "support/relay_tls.h"

#include <stdlib.h>

#include <fstream>
#include <vector>

#include "core/process.h"

namespace lumetra::test {

namespace {

constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
x509_extensions = authority
[dn]
CN = Relay Test Authority
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

Result<> openssl(const std::vector<std::string>& args) {
  auto r = runChecked("openssl", args, {});
  if (!r) return fail("openssl " + args.front() + ": " + r.error().text);
  return {};
}

Result<> writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) return fail("couldn't write " + path.filename().string());
  return {};
}

Result<> serverCertificate(const std::filesystem::path& dir, const std::string& name, const std::string& altNames,
                           int serial) {
  auto p = [&](const char* ext) { return (dir / (name + ext)).string(); };
  if (auto r = writeFile(p(".ext"), "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                                    "extendedKeyUsage = serverAuth\nsubjectAltName = " + altNames + "\n");
      !r) {
    return r;
  }
  if (auto r = openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-config", (dir / "ca.cnf").string(), "-subj", "/CN=" + name, "-keyout", p(".key"), "-out",
                        p(".csr")});
      !r) {
    return r;
  }
  return openssl({"x509", "-req", "-in", p(".csr"), "-CA", (dir / "ca.pem").string(), "-CAkey",
                  (dir / "ca.key").string(), "-set_serial", std::to_string(serial), "-days", "2", "-extfile",
                  p(".ext"), "-out", p(".pem")});
}

}  // namespace

Result<std::unique_ptr<TestAuthority>> TestAuthority::make() {
  std::string pattern = (std::filesystem::temp_directory_path() / "relay-ca-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("couldn't make a temporary folder");
  std::unique_ptr<TestAuthority> ca(new TestAuthority(pattern));
  const auto& dir = ca->dir_;
  if (auto r = writeFile(dir / "ca.cnf", kConfig); !r) return fail(r.error());
  if (auto r = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-config", (dir / "ca.cnf").string(), "-days", "2", "-keyout", (dir / "ca.key").string(),
                        "-out", (dir / "ca.pem").string()});
      !r) {
    return fail(r.error());
  }
  if (auto r = serverCertificate(dir, "local", "DNS:localhost,IP:127.0.0.1", 2); !r) return fail(r.error());
  if (auto r = serverCertificate(dir, "other", "DNS:other.example", 3); !r) return fail(r.error());
  return ca;
}

TestAuthority::~TestAuthority() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace lumetra::test
