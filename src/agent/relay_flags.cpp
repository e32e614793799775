#include "agent/relay_flags.hpp"

#include "base/deployment.hpp"

namespace tolvo {

void add_relay_flags(cli::Command& command, RelayFlags& flags) {
  command.flag_string("relay", &flags.relay, deployment::relay_url, "Relay base URL");
  command.flag_string("repo", &flags.repo, "quarnell/tolvo", "repo in owner/name form");
  command.flag_int("issue", &flags.issue, 0,
                   "issue or PR number to watch (mutually exclusive with --branch/--all)");
  command.flag_string("branch", &flags.branch, "",
                      "branch to watch for CI events (mutually exclusive with --issue/--all)");
  command.flag_bool("all", &flags.all, false,
                    "wildcard: receive all repo events regardless of branch or issue");
  command.flag_string("url", &flags.url, "",
                      "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

}  // namespace tolvo
