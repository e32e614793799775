#include "agent/commands.hpp"

#include <memory>

#include "agent/oneshot.hpp"
#include "agent/relay_flags.hpp"
#include "agent/wakeup.hpp"

namespace tolvo {
namespace {

constexpr const char* wakeup_long_text =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "When run from inside a tolvo-slot-N worktree, --slot, --port, and --log-file are\n"
    "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
    "\n"
    "  tolvo agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
    "that file to receive notifications in the active Claude Code session:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "Use --events to restrict which event types produce WAKEUP output. All events\n"
    "are still queued in /pending regardless of the filter, so session recovery is\n"
    "unaffected. To reconfigure the filter, restart Monitor with a different grep \u2014\n"
    "the listener and its relay registration keep running.\n"
    "\n"
    "Examples:\n"
    "  tolvo agent wakeup --all\n"
    "  tolvo agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  tolvo agent wakeup --issue 144\n"
    "  tolvo agent wakeup --branch feat/my-feature\n"
    "  tolvo agent wakeup --all --events dispatch,action_run";

void add_wakeup_command(cli::Command& agent, RelayFlags& relay) {
  cli::Command& wakeup = agent.add(
      "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit",
      wakeup_long_text);
  add_relay_flags(wakeup, relay);
  auto& flags = wakeup.own(std::make_unique<WakeupFlags>());
  wakeup.flag_int("port", &flags.port, 19999,
                  "local port for the wakeup listener (default: auto-detected from worktree path)");
  wakeup.flag_string("slot", &flags.slot, "", "slot name (default: auto-detected from worktree path)");
  wakeup.flag_string("log-file", &flags.log_file, "",
                     "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  wakeup.flag_string("dispatcher-url", &flags.dispatcher_url, "http://127.0.0.1:18081",
                     "dispatcher base URL for slot-free notification on exit");
  wakeup.flag_string("events", &flags.events, "",
                     "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                     "dispatch,action_run");
  wakeup.run = [&relay, &flags](cli::Command& command, const std::vector<std::string>&) {
    WakeupOptions options{relay, flags, command.changed("slot"), command.changed("port"),
                          command.changed("log-file")};
    return run_wakeup(options);
  };
}

}  // namespace

void add_agent_commands(cli::Command& root) {
  cli::Command& agent =
      root.add("agent", "Agent session utilities (relay registration, wakeup listener)");
  // One storage for the relay flags of wakeup, register and deregister.
  auto& relay = agent.own(std::make_unique<RelayFlags>());
  add_wakeup_command(agent, relay);
  add_oneshot_commands(agent, relay);
}

}  // namespace tolvo
