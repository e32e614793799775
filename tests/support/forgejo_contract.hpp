// The fixture of the tests that check the built binary's Forgejo requests
// against the public Forgejo contract: the binary talks https to a TLS front
// whose backend is Prism serving the contract. Prism answers a request that
// does not fit the contract with 422, which the commands report as a failure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/prism.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "support/e2e_support.hpp"

namespace tolvo::test_support {

class ForgejoContract : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVO_REQUIRE_PRISM(prism_);
    ASSERT_EQ(ca_.error(), "");
    front_ = std::make_unique<fakes::TlsFront>(ca_.cert_file(), ca_.key_file(), prism_.port());
    ASSERT_EQ(front_->error(), "");
  }

  // `tolvo <args> --host <front>` in a clean environment: no configuration file,
  // a scratch HOME, the test CA as the only trust and a token.
  e2e::Outcome tolvo(std::vector<std::string> args) const {
    args.insert(args.begin(), TOLVO_BINARY);
    args.insert(args.end(), {"--host", front_->host()});
    return e2e::run({.argv = std::move(args),
                     .cwd = home_.path(),
                     .env = {"PATH=/usr/bin:/bin", "TOLVO_CONFIG=", "HOME=" + home_.str(), "SSL_CERT_FILE=" + ca_.ca_file(),
                             "FORGEJO_TOKEN=contract-token"},
                     .env_clear = true});
  }

  // The command got past the server: it succeeded, and no answer was a 422.
  void expect_accepted(const std::vector<std::string>& args) const {
    const e2e::Outcome got = tolvo(args);
    std::string what;
    for (const auto& arg : args) what += arg + " ";
    EXPECT_EQ(got.status, 0) << what << "\n" << got.err << "\nprism:\n" << prism_.log();
    EXPECT_EQ(got.err.find("422"), std::string::npos) << what << got.err;
  }

  fakes::PrismMock prism_{"forgejo-api-v1.openapi.json"};
  fakes::TestCa ca_;
  std::unique_ptr<fakes::TlsFront> front_;
  TempDir home_{"tolvo-forge-contract"};
};

}  // namespace tolvo::test_support
