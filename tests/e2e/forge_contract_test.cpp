// Every request of comment, issue view, ci workflow and forgejo provision, checked against the
// public Forgejo contract through Prism behind a TLS front.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "support/forgejo_contract.hpp"

namespace tolvo {
namespace {

using ForgeContract = test_support::ForgejoContract;

TEST_F(ForgeContract, RequestsValidateAgainstTheForgejoContract) {
  // Each command must get past the server: a 422 from Prism ends it with
  // status 1 and "HTTP 422" in the message.
  const std::vector<std::vector<std::string>> commands = {
      {"comment", "quarnell/tolvo", "7", "--body", "a <note> & more"},
      {"issue", "view", "quarnell/tolvo", "7", "--comments"},
      {"ci", "workflow", "run", "ci.yml", "--ref", "feat/x"},
      {"forgejo", "provision", "--admin-token", "contract-token", "--slot", "tolvo-slot-1", "--repo",
       "quarnell/tolvo"},
  };
  for (const auto& args : commands) expect_accepted(args);

  // The check is live: a comment without its required body is refused.
  fakes::CertFileOverride trust(ca_.ca_file());
  ClientRequest bad;
  bad.method = "POST";
  bad.url = "https://" + front_->host() + "/api/v1/repos/quarnell/tolvo/issues/7/comments";
  bad.headers = {{"Authorization", "token contract-token"}, {"Content-Type", "application/json"}};
  bad.body = R"({"text":"no body key"})";
  auto refused = HttpClient(std::chrono::seconds(30)).send(bad);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 422) << refused->body;
}

}  // namespace
}  // namespace tolvo
