// The public contracts' validating mock server (Prism, installed by
// `make contracts` into tests/prism) on a loopback port, for tests
// that check tolvo's requests against a contract in ../shared/contracts.
//
// Prism answers a request that fits the contract with the contract's example
// (or a placeholder built from its schema) and refuses one that does not with
// 422 and the reason (or the contract's own 400/422 with the violations in the
// sl-violations header). It serves plain HTTP: put a TlsFront before it for
// clients that speak https only.
//
//   fakes::PrismMock prism("forgejo-api-v1.openapi.json");
//   TOLVO_REQUIRE_PRISM(prism);
//   fakes::TlsFront front(ca.cert_file(), ca.key_file(), prism.port());
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/e2e_support.hpp"

namespace tolvo::fakes {

class PrismMock {
 public:
  // Starts `prism mock` for the named contract file and waits until it
  // answers. error() says why it is not running.
  explicit PrismMock(const std::string& contract_name);
  ~PrismMock();
  PrismMock(const PrismMock&) = delete;
  PrismMock& operator=(const PrismMock&) = delete;

  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What Prism printed so far (one line per request with its verdict).
  std::string log() const;

  // $TOLVO_PRISM, else the project's tests/prism; empty when neither is
  // there.
  static std::string executable();
  // $TOLVO_CONTRACTS_DIR/<name>, else ../shared/contracts/<name> beside the
  // project (or, for a linked git worktree or a clone of a checkout on this
  // machine, beside the checkout it came from).
  static std::string contract(const std::string& name);
  // In CI (CI=true) a missing Prism fails the test instead of skipping it.
  static bool required();
  // A missing contract fails the test everywhere.
  bool contract_missing() const { return contract_missing_; }

 private:
  std::string error_;
  bool contract_missing_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::TempDir> dir_;
  std::unique_ptr<e2e::Child> child_;
};

}  // namespace tolvo::fakes

// In a test body: fails the test when the contract is missing; skips it when
// Prism cannot run here, except in CI, where that is a failure too.
#define TOLVO_REQUIRE_PRISM(prism)                                                     \
  do {                                                                                 \
    if (!(prism).error().empty()) {                                                    \
      if ((prism).contract_missing() || ::tolvo::fakes::PrismMock::required()) {      \
        FAIL() << "contract check cannot run: " << (prism).error();                    \
      }                                                                                \
      GTEST_SKIP() << (prism).error();                                                 \
    }                                                                                  \
  } while (false)
