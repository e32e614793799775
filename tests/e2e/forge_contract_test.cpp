// Every request of comment, issue view, ci workflow and forgejo provision, checked against the
// public Forgejo contract: the built binary talks https to a TLS front whose
// backend is Prism serving the contract. Prism answers a request that does not
// fit the contract with 422, which the commands report as a failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/prism.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

TEST(ForgeContract, RequestsValidateAgainstTheForgejoContract) {
  fakes::PrismMock prism("forgejo-api-v1.openapi.json");
  TOLVO_REQUIRE_PRISM(prism);
  fakes::TestCa ca;
  ASSERT_EQ(ca.error(), "");
  fakes::TlsFront front(ca.cert_file(), ca.key_file(), prism.port());
  ASSERT_EQ(front.error(), "");
  e2e::TempDir home("tolvo-forge-contract");

  auto tolvo = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                     "SSL_CERT_FILE=" + ca.ca_file(), "FORGEJO_TOKEN=contract-token",
                                     TOLVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--host", front.host()});
    ProcessOutput output;
    (void)run_process(Launch{argv, std::nullopt, StderrMode::capture, home.path().string()}, &output);
    return e2e::Outcome{output.exit_status, output.out, output.err};
  };

  // Each command must get past the server: a 422 from Prism ends it with
  // status 1 and "HTTP 422" in the message.
  const std::vector<std::vector<std::string>> commands = {
      {"comment", "quarnell/tolvo", "7", "--body", "a <note> & more"},
      {"issue", "view", "quarnell/tolvo", "7", "--comments"},
      {"ci", "workflow", "run", "ci.yml", "--ref", "feat/x"},
      {"forgejo", "provision", "--admin-token", "contract-token", "--slot", "tolvo-slot-1", "--repo",
       "quarnell/tolvo"},
  };
  for (const auto& args : commands) {
    auto got = tolvo(args);
    std::string what;
    for (const auto& a : args) what += a + " ";
    EXPECT_EQ(got.status, 0) << what << "\n" << got.err << "\nprism:\n" << prism.log();
    EXPECT_EQ(got.err.find("422"), std::string::npos) << what << got.err;
  }

  // The check is live: a comment without its required body is refused.
  fakes::CertFileOverride trust(ca.ca_file());
  ClientRequest bad;
  bad.method = "POST";
  bad.url = "https://" + front.host() + "/api/v1/repos/quarnell/tolvo/issues/7/comments";
  bad.headers = {{"Authorization", "token contract-token"}, {"Content-Type", "application/json"}};
  bad.body = R"({"text":"no body key"})";
  auto refused = HttpClient(std::chrono::seconds(30)).send(bad);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 422) << refused->body;
}

}  // namespace
}  // namespace tolvo
