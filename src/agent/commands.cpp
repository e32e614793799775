#include "agent/commands.hpp"

namespace tolvo {
void add_agent_commands(cli::Command& root) {
  root.add("agent", "Agent session utilities (relay registration, wakeup listener)");
}
}  // namespace tolvo
