#include "dispatcher/commands.hpp"

#include "dispatcher/broadcast_command.hpp"
#include "dispatcher/run_command.hpp"
#include "dispatcher/status_command.hpp"

namespace tolvo {

void add_dispatcher_commands(cli::Command& root) {
  cli::Command& group =
      root.add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  add_dispatcher_run_command(group);
  add_dispatcher_broadcast_command(group);
  add_dispatcher_status_command(group);
}

}  // namespace tolvo
