// The command table: every folder that has commands adds its groups from its
// own static tables. Help lists commands by name, so the order here does not
// matter; keep it alphabetical.
#include "commands.hpp"

#include "agent/commands.hpp"
#include "base/version.hpp"
#include "codesearch/commands.hpp"
#include "config/commands.hpp"
#include "dispatcher/commands.hpp"
#include "forge/commands.hpp"
#include "keycloak/commands.hpp"
#include "matrix/commands.hpp"

namespace tolvo {
namespace {

using AddCommands = void (*)(cli::Command& root);

constexpr AddCommands command_folders[] = {
    add_agent_commands,
    add_codesearch_commands,
    add_config_commands,
    add_dispatcher_commands,
    add_forge_commands,
    add_keycloak_commands,
    add_matrix_commands,
};

}  // namespace

std::unique_ptr<cli::Command> build_root_command() {
  // No run function: `tolvo` alone shows the list of commands.
  auto root = std::make_unique<cli::Command>("tolvo", "QOXA tolvo monorepo toolkit");
  root->version = tolvo_version;
  for (AddCommands add : command_folders) add(*root);
  return root;
}

}  // namespace tolvo
