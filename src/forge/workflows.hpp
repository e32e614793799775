// Forgejo Actions workflow files of a repository: listing and dispatch.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "forge/client.hpp"

namespace tolvo {

struct workflowFile {
  std::string Name;
  std::string Path;
};

// The entries of a directory listing (a JSON array of objects).
Result<std::vector<workflowFile>> decode_workflow_files(const OrderedJson& value);

// The entries of the repository's .forgejo/workflows directory.
Result<std::vector<workflowFile>> listWorkflows(const forgejoClient& client);

// Sends a workflow_dispatch event for the workflow file `file` on `ref`.
Result<void> dispatchWorkflow(const forgejoClient& client, std::string_view file,
                              std::string_view ref);

// The FILE/PATH table, or "no workflows found".
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

}  // namespace tolvo
