#include "cli/root.hpp"

#include "agent/commands.hpp"
#include "dispatcher/commands.hpp"
#include "forge/commands.hpp"

namespace tolvo::cli {

std::unique_ptr<Command> build_root_command() {
  // No run function: `tolvo` alone shows the list of commands.
  auto root = std::make_unique<Command>("tolvo", "QOXA tolvo monorepo toolkit");
  add_agent_commands(*root);
  add_dispatcher_commands(*root);
  add_forge_commands(*root);
  return root;
}

}  // namespace tolvo::cli
