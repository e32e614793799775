#include "agent/relay_flags.hpp"

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "model/relay.hpp"

namespace tolvo {

void add_relay_flags(cli::Command& command, RelayFlags& flags) {
  command.flag_string("relay", &flags.relay, deployment::relay_url, "Relay base URL");
  command.flag_string("repo", &flags.repo, deployment::repo, "repo in owner/name form");
  config::bind(command, "relay", config::Setting::relay_url);
  config::bind(command, "repo", config::Setting::repo);
  command.flag_int("issue", &flags.issue, 0,
                   "issue or PR number to watch (mutually exclusive with --branch/--all)");
  command.flag_string("branch", &flags.branch, "",
                      "branch to watch for CI events (mutually exclusive with --issue/--all)");
  command.flag_bool("all", &flags.all, false,
                    "wildcard: receive all repo events regardless of branch or issue");
  command.flag_string("url", &flags.url, "",
                      "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

Result<void> run_relay_action(std::ostream& out, const RelayAction& action,
                              const RelayFlags& flags) {
  // --all is accepted but cannot make a wildcard registration by hand.
  if (flags.issue == 0 && flags.branch.empty()) {
    return fail("one of --issue or --branch is required");
  }
  if (flags.url.empty()) return fail(action.url_missing);
  auto called = relayCall(action.method, flags.relay + "/register", flags.repo, flags.issue,
                          flags.branch, flags.url);
  if (!called) return fail_wrap(action.failing, called.error());
  out << action.done << ": relay=" << flags.relay << " repo=" << flags.repo
      << " url=" << flags.url << "\n";
  return ok();
}

}  // namespace tolvo
