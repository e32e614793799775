// The Forgejo requests of `ci logs`, checked against the public Forgejo
// contract through Prism behind a TLS front. The contract describes the paths
// and the limit, page and run_number parameters; it does not describe the
// `ref` filter of the runs list, nor the run keys index_in_repo, prettyref,
// title, created, updated and html_url that the listing reads (Prism's
// answers leave them out, and the command prints zero values for them).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/prism.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/process.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

TEST(CiLogsContract, RequestsValidateAgainstTheForgejoContract) {
  fakes::PrismMock prism("forgejo-api-v1.openapi.json");
  TOLVO_REQUIRE_PRISM(prism);
  fakes::TestCa ca;
  ASSERT_EQ(ca.error(), "");
  fakes::TlsFront front(ca.cert_file(), ca.key_file(), prism.port());
  ASSERT_EQ(front.error(), "");
  e2e::TempDir home("tolvo-ci-logs-contract");

  auto tolvo = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                     "SSL_CERT_FILE=" + ca.ca_file(), "FORGEJO_TOKEN=contract-token",
                                     TOLVO_BINARY, "ci", "logs", "--host", front.host()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOutput output;
    (void)run_process(Launch{argv, std::nullopt, StderrMode::capture, home.path().string()}, &output);
    return e2e::Outcome{output.exit_status, output.out, output.err};
  };

  // Pull request, branch runs, recent runs; the task pages and the run by
  // number; the runs of main and of a branch with a "/".
  const std::vector<std::vector<std::string>> commands = {
      {"--pr", "5"},
      {"--run", "1"},
      {"--branch", "feat/x"},
      {},
  };
  for (const auto& args : commands) {
    auto got = tolvo(args);
    std::string what = "ci logs";
    for (const auto& a : args) what += " " + a;
    EXPECT_EQ(got.status, 0) << what << "\n" << got.err << "\nprism:\n" << prism.log();
    EXPECT_EQ(got.err.find("422"), std::string::npos) << what << got.err;
  }
}

}  // namespace
}  // namespace tolvo
