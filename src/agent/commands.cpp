/*
 * Builds the `agent` command group from two constant tables and hangs it on the root command. Each
 * row of the inner table pairs a usage string and a help line with the declare function that sets
 * up that command.
 */
#include "agent/commands.hpp"

namespace tolvo {
namespace {

constexpr cli::CommandSpec agent_commands[] = {
    {"deregister", "Deregister a wakeup URL from the relay (one-shot)", declare_deregister_command},
    {"done", "Signal the dispatcher that this slot has finished its assigned work", declare_done_command},
    {"opened-pr <pr>", "Tell the dispatcher which PR this slot just opened", declare_opened_pr_command},
    {"register", "Register a wakeup URL with the relay (one-shot)", declare_register_command},
    {"slot-info", "Print the slot name and wakeup listener port for the current worktree",
     declare_slot_info_command},
    {"wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit",
     declare_wakeup_command},
};

// The group row has a null declare function and carries agent_commands as its children instead.
constexpr cli::CommandSpec agent_groups[] = {
    {"agent", "Agent session utilities (relay registration, wakeup listener)", nullptr, agent_commands},
};

}  // namespace

void add_agent_commands(cli::Command& root) { root.add(agent_groups); }

}  // namespace tolvo
