// The Forgejo requests of `ci logs`, checked against the public Forgejo
// contract through Prism behind a TLS front. The contract describes the paths
// and the limit, page and run_number parameters; it does not describe the
// `ref` filter of the runs list, nor the run keys index_in_repo, prettyref,
// title, created, updated and html_url that the listing reads (Prism's
// answers leave them out, and the command prints zero values for them).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/forgejo_contract.hpp"

namespace tolvo {
namespace {

using CiLogsContract = test_support::ForgejoContract;

TEST_F(CiLogsContract, RequestsValidateAgainstTheForgejoContract) {
  // Pull request, branch runs, recent runs; the task pages and the run by
  // number; the runs of main and of a branch with a "/".
  const std::vector<std::vector<std::string>> commands = {
      {"ci", "logs", "--pr", "5"},
      {"ci", "logs", "--run", "1"},
      {"ci", "logs", "--branch", "feat/x"},
      {"ci", "logs"},
  };
  for (const auto& args : commands) expect_accepted(args);
}

}  // namespace
}  // namespace tolvo
