#include "dispatcher/commands.hpp"

namespace tolvo {
void add_dispatcher_commands(cli::Command& root) {
  root.add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
}
}  // namespace tolvo
