/*
 * Registers the dispatcher command group from two constant tables: the group's entry refers to the
 * table of subcommands, and each subcommand names the function that declares its flags.
 */
#include "dispatcher/commands.hpp"

namespace tolvo {
namespace {

constexpr cli::CommandSpec dispatcher_commands[] = {
    {"broadcast", "Send a message to all slot wakeup listeners via the local dispatcher",
     declare_dispatcher_broadcast_command},
    {"run", "Start the dispatcher: register with the relay and route events to slots",
     declare_dispatcher_run_command},
    {"status", "Show the slots and the queue of the local dispatcher", declare_dispatcher_status_command},
};

// The nullptr stands where a subcommand has its declare function.
constexpr cli::CommandSpec dispatcher_groups[] = {
    {"dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots", nullptr,
     dispatcher_commands},
};

}  // namespace

void add_dispatcher_commands(cli::Command& root) { root.add(dispatcher_groups); }

}  // namespace tolvo
