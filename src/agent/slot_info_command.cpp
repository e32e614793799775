// `tolvo agent slot-info`: the slot name and listener port of the working
// directory.
#include <string>

#include "agent/commands.hpp"
#include "model/slot.hpp"

namespace tolvo {
namespace {

// The listed ports follow 19998 + N, so slot-3 gives 20001. They are only text here: the printed
// port comes from currentSlotInfo, so a change of the mapping must be repeated in this help.
constexpr std::string_view slot_info_long =
    "Derives the slot name and wakeup listener port from the current working\n"
    "directory path. Slot directories follow the naming convention tolvo-slot-N,\n"
    "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
    "\n"
    "Prints two lines:\n"
    "  slot=slot-N\n"
    "  port=NNNNN\n"
    "\n"
    "Use this at the start of a session to discover your slot's identity without\n"
    "consulting the documentation:\n"
    "\n"
    "  eval $(tolvo agent slot-info)   # sets $slot and $port in your shell\n"
    "  curl -s http://127.0.0.1:$port/pending | jq .\n"
    "  tolvo agent wakeup --all &";

Result<void> run_slot_info(cli::Command& self) {
  auto info = currentSlotInfo();
  // Failing before anything is printed keeps a partial assignment out of the shell's eval.
  if (!info) return fail(info.error());
  // No spaces around the equals signs, since eval reads both lines as shell assignments.
  self.print("slot=" + info->name + "\nport=" + std::to_string(info->port) + "\n");
  return ok();
}

}  // namespace

void declare_slot_info_command(cli::Command& slot_info) {
  slot_info.long_text = slot_info_long;
  slot_info.run = [](cli::Command& self, const std::vector<std::string>&) { return run_slot_info(self); };
}

}  // namespace tolvo
