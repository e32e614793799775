#include "agent/commands.hpp"

#include <memory>

namespace tolvo {

void add_agent_commands(cli::Command& root) {
  cli::Command& agent =
      root.add("agent", "Agent session utilities (relay registration, wakeup listener)");
  // One storage for the relay flags of wakeup, register and deregister.
  auto& relay = agent.own(std::make_unique<RelayFlags>());
  add_wakeup_command(agent, relay);
  add_register_command(agent, relay);
  add_deregister_command(agent, relay);
  add_slot_info_command(agent);
  add_done_command(agent);
  add_opened_pr_command(agent);
}

}  // namespace tolvo
