// Forgejo Actions runs and tasks as `ci logs` reads them, and the calls that
// list them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "forge/client.hpp"

namespace tolvo {

// One run of a workflow.
struct workflowRun {
  std::int64_t ID = 0;
  std::int64_t IndexInRepo = 0;  // the number users see
  std::string PrettyRef;         // "#N" for a pull request's runs
  std::string Title;
  std::string Status;
  std::string Event;
  std::string HTMLURL;
  Timestamp Created;
  Timestamp Updated;

  // "1h05m09s", "4m07s", "42s", or "-" when unknown or negative.
  std::string duration() const;
};

// One task (job) of a run.
struct ciTask {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t RunNumber = 0;
  std::string HeadBranch;
  std::string Status;
  std::string DisplayTitle;
};

// The list answers: an object whose "workflow_runs" holds the array.
Result<std::vector<workflowRun>> decode_run_list(const OrderedJson& answer);
Result<std::vector<ciTask>> decode_task_list(const OrderedJson& answer);

// Up to 20 runs of refs/heads/<branch>, in the server's order.
Result<std::vector<workflowRun>> runsForBranch(const forgejoClient& client, std::string_view branch);
// The branch's runs, then the pull request's runs ("#N") among the 50 newest
// that are not already listed.
Result<std::vector<workflowRun>> runsForPR(const forgejoClient& client, std::int64_t number,
                                           std::string_view branch);
// The run with this number, or "run %d not found".
Result<workflowRun> runByIndex(const forgejoClient& client, std::int64_t index);
// Tasks of one run, found in at most 10 pages of 50 (see the stop rules).
Result<std::vector<ciTask>> tasksForRun(const forgejoClient& client, std::int64_t index);
// The source branch of a pull request.
Result<std::string> prBranch(const forgejoClient& client, std::int64_t number);

}  // namespace tolvo
