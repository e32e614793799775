/*
 * Runs openssl in a scratch directory to make a short-lived CA and a localhost certificate signed
 * by it, and points SSL_CERT_FILE at a given file for the length of a scope. The CA must come
 * first, since issue() signs with its files. The first failure stays in error_ and turns later
 * openssl() calls into no-ops.
 */
#include "fakes/test_ca.hpp"

#include <stdlib.h>

#include <fstream>

#include "platform/process.hpp"

namespace tolvo::fakes {

TestCa::TestCa() {
  if (dir_.path().empty()) {
    error_ = "cannot make a scratch directory";
    return;
  }
  make_ca("ca");
  issue("server", "subjectAltName=DNS:localhost,IP:127.0.0.1");
}

TestCa::~TestCa() = default;

void TestCa::openssl(std::vector<std::string> args) {
  if (!error_.empty()) return;
  args.insert(args.begin(), "/usr/bin/openssl");
  Launch launch;
  launch.argv = std::move(args);
  launch.working_directory = dir_.str();
  if (auto result = run_process(launch); !result) error_ = "openssl: " + result.error().message();
}

void TestCa::make_ca(const std::string& name) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
           "/CN=tolvo test " + name});
}

// Makes a key and a request, then signs the request. The host names come from the .ext file at
// signing, as the request carries none.
void TestCa::issue(const std::string& name, const std::string& extension) {
  std::ofstream(dir_ / (name + ".ext")) << extension << "\n";
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}

CertFileOverride::CertFileOverride(const std::string& path) {
  // Copied because setenv() may invalidate the pointer. An unset variable leaves old_ empty, so
  // the destructor unsets it again.
  if (const char* old = ::getenv("SSL_CERT_FILE")) old_ = old;
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

CertFileOverride::~CertFileOverride() {
  if (old_) {
    ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace tolvo::fakes
