// `tolvo agent deregister`: removes a registration from the relay by hand.
#include <memory>

#include "agent/commands.hpp"
#include "agent/relay_flags.hpp"

namespace tolvo {

void declare_deregister_command(cli::Command& command) {
  static constexpr RelayAction action{"DELETE", "--url is required for deregister",
                                      "deregistering", "deregistered"};
  auto& relay = command.own(std::make_unique<RelayFlags>());
  add_relay_flags(command, relay);
  command.run = [&relay](cli::Command& self, const std::vector<std::string>&) {
    return run_relay_action(self.out(), action, relay);
  };
}

}  // namespace tolvo
