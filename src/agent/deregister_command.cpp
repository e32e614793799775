// `tolvo agent deregister`: removes a registration from the relay by hand.
#include "agent/commands.hpp"

namespace tolvo {

void add_deregister_command(cli::Command& agent, RelayFlags& relay) {
  static constexpr RelayAction action{"DELETE", "--url is required for deregister",
                                      "deregistering", "deregistered"};
  cli::Command& command =
      agent.add("deregister", "Deregister a wakeup URL from the relay (one-shot)");
  add_relay_flags(command, relay);
  command.run = [&relay](cli::Command& self, const std::vector<std::string>&) {
    return run_relay_action(self.out(), action, relay);
  };
}

}  // namespace tolvo
