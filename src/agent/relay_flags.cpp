/*
 * Declares the relay flags on a command and makes the single relay call that uses their values.
 * That call checks the flags, fetches the slot's wakeup secret, works it into the URL and sends
 * the request. The secret is masked in the error and in the success line alike.
 */
#include "agent/relay_flags.hpp"

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "model/relay.hpp"
#include "model/slot.hpp"
#include "model/wakeup_secret.hpp"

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

namespace {

// Inside a slot worktree, the secret its listener registers with: made by
// register when missing, only read by deregister. Empty outside a slot.
Result<std::string> slot_secret(const RelayAction& action) {
  auto slot = currentSlotInfo();
  // A failed detection counts as being outside a slot, so the call goes on without a secret
  // instead of failing.
  if (!slot || slot->name.empty()) return std::string();
  const std::string file = listener_secret_file(slot->name, slot->port);
  if (std::string_view(action.method) == "POST") {
    auto secret = load_or_create_wakeup_secret(file);
    if (!secret) return fail(secret.error());
    return std::move(secret->value);
  }
  auto secret = read_wakeup_secret(file);
  if (!secret) return fail(secret.error());
  // A missing secret is no error here: the empty string makes run_relay_action send the URL as
  // given.
  return secret->value_or("");
}

}  // namespace

Result<void> run_relay_action(std::ostream& out, const RelayAction& action,
                              const RelayFlags& flags) {
  // --all is accepted but cannot make a wildcard registration by hand.
  if (flags.issue == 0 && flags.branch.empty()) {
    return fail("one of --issue or --branch is required");
  }
  if (flags.url.empty()) return fail(action.url_missing);
  auto secret = slot_secret(action);
  if (!secret) return fail(secret.error());
  std::string url = flags.url;
  // When no secret URL can be formed, the plain one is sent. Both actions pass through this step,
  // so with an unchanged secret file they name the same URL to the relay.
  if (!secret->empty()) url = secret_wakeup_url(url, *secret).value_or(url);
  auto called = relayCall(action.method, flags.relay + "/register", flags.repo, flags.issue,
                          flags.branch, url);
  // The error text could quote the URL and so the secret, which is why it is masked before the
  // context is added.
  if (!called) return fail_wrap(action.failing, Error(mask_secret(called.error().message(), *secret)));
  out << action.done << ": relay=" << flags.relay << " repo=" << flags.repo
      << " url=" << mask_secret(url, *secret) << "\n";
  return ok();
}

}  // namespace tolvo
