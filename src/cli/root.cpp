/*
 * Builds the `tolvo` command tree by creating the root and passing that same root to one add
 * function per command group. The caller receives ownership of the finished tree.
 */
#include "cli/root.hpp"

#include "agent/commands.hpp"
#include "dispatcher/commands.hpp"
#include "forge/ci_logs_command.hpp"
#include "forge/commands.hpp"
#include "keycloak/add_user_command.hpp"
#include "matrix/provision_command.hpp"

namespace tolvo::cli {

std::unique_ptr<Command> build_root_command() {
  // No run function: `tolvo` alone shows the list of commands.
  auto root = std::make_unique<Command>("tolvo", "QOXA tolvo monorepo toolkit");
  add_agent_commands(*root);
  add_ci_logs_commands(*root);
  add_dispatcher_commands(*root);
  add_forge_commands(*root);
  add_keycloak_commands(*root);
  add_matrix_provision_commands(*root);
  return root;
}

}  // namespace tolvo::cli
