// `tolvo agent done`: tells the dispatcher that this slot is free again.
#include <ostream>

#include "agent/commands.hpp"
#include "agent/dispatcher_client.hpp"

namespace tolvo {
namespace {

constexpr const char* done_long =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  tolvo agent done\n"
    "  tolvo agent done --dispatcher-url http://127.0.0.1:18081";

Result<void> run_done(std::ostream& out, const DispatcherFlags& flags) {
  auto slot = slot_name(flags);
  if (!slot) return fail(slot.error());
  auto notified = notifyDispatcherDone(flags.dispatcher_url, *slot);
  if (!notified) return fail_wrap("notifying dispatcher", notified.error());
  out << "slot " << *slot << " marked free\n";
  return ok();
}

}  // namespace

void add_done_command(cli::Command& agent) {
  cli::Command& done = agent.add(
      "done", "Signal the dispatcher that this slot has finished its assigned work", done_long);
  DispatcherFlags& flags = add_dispatcher_flags(done);
  done.run = [&flags](cli::Command& self, const std::vector<std::string>&) {
    return run_done(self.out(), flags);
  };
}

}  // namespace tolvo
