// A throw-away certificate authority for TLS tests, made with the openssl
// command line in a fresh directory: the CA "ca.pem" and a server certificate
// "server.pem"/"server.key" for 127.0.0.1 and localhost. Clients trust it
// through SSL_CERT_FILE (see CertFileOverride, or a child's environment);
// verification is never turned off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvo::fakes {

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Empty when every file was made; otherwise what went wrong.
  const std::string& error() const { return error_; }

  // Another certificate signed by this CA, with `extension` as its
  // extension line (such as "subjectAltName=DNS:wrong.example.invalid"), and a
  // separate self-signed CA named `name`. Both write name.pem and name.key.
  void issue(const std::string& name, const std::string& extension);
  void make_ca(const std::string& name);

  std::string path(const std::string& name) const { return dir_ / name; }
  std::string ca_file() const { return path("ca.pem"); }
  std::string cert_file() const { return path("server.pem"); }
  std::string key_file() const { return path("server.key"); }

 private:
  void openssl(std::vector<std::string> args);
  test_support::TempDir dir_{"tolvo-ca"};
  std::string error_;
};

// Points SSL_CERT_FILE at a file for the life of the object.
class CertFileOverride {
 public:
  explicit CertFileOverride(const std::string& path);
  ~CertFileOverride();
  CertFileOverride(const CertFileOverride&) = delete;
  CertFileOverride& operator=(const CertFileOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tolvo::fakes
