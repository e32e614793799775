// tolvo ci: the group of the Forgejo Actions commands.
#include "forge/commands.hpp"

namespace tolvo {

cli::Command& add_ci_group(cli::Command& root) {
  for (const auto& child : root.children()) {
    if (child->use == "ci") return *child;
  }
  return root.add("ci", "Interact with Forgejo Actions CI");
}

void add_forge_commands(cli::Command& root) {
  add_ci_group(root);
  add_workflow_commands(root);
  add_comment_command(root);
  add_issue_commands(root);
}

}  // namespace tolvo
