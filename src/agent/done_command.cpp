// `tolvo agent done`: tells the dispatcher that this slot is free again.
#include <string>

#include "agent/commands.hpp"
#include "agent/dispatcher_client.hpp"

namespace tolvo {
namespace {

constexpr std::string_view done_long =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  tolvo agent done\n"
    "  tolvo agent done --dispatcher-url http://127.0.0.1:18081";

// The slot is resolved first, so nothing is sent when it cannot be determined. Success is printed
// only after the dispatcher answered with a status below 300.
Result<void> run_done(cli::Command& self, const DispatcherFlags& flags) {
  auto slot = slot_name(flags);
  if (!slot) return fail(slot.error());
  auto notified = notifyDispatcherDone(flags.dispatcher_url, *slot);
  if (!notified) return fail_wrap("notifying dispatcher", notified.error());
  self.print("slot " + *slot + " marked free\n");
  return ok();
}

}  // namespace

void declare_done_command(cli::Command& done) {
  done.long_text = done_long;
  // The callback below must capture this by reference: the flag values are filled in when the
  // command line is parsed, after this function has returned, and a copy taken here would miss
  // them.
  DispatcherFlags& flags = add_dispatcher_flags(done);
  done.run = [&flags](cli::Command& self, const std::vector<std::string>&) {
    return run_done(self, flags);
  };
}

}  // namespace tolvo
