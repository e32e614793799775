// `tolvo agent register`: one registration with the relay by hand.
#include "agent/commands.hpp"

namespace tolvo {

void add_register_command(cli::Command& agent, RelayFlags& relay) {
  static constexpr RelayAction action{"POST", "--url is required for register", "registering",
                                      "registered"};
  cli::Command& command = agent.add("register", "Register a wakeup URL with the relay (one-shot)");
  add_relay_flags(command, relay);
  command.run = [&relay](cli::Command& self, const std::vector<std::string>&) {
    return run_relay_action(self.out(), action, relay);
  };
}

}  // namespace tolvo
