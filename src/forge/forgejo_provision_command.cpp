/*
 * Runs the provisioning of forge accounts for named slots. The declare function binds the flags to
 * a struct owned by the command, and the run handler turns them into an admin client and a set of
 * options for provision_slots. Whatever that call finished is printed in the chosen format, even
 * if a later slot failed, and only then is the failure returned.
 */
#include <memory>
#include <string>
#include <vector>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "forge/commands.hpp"
#include "forge/provision.hpp"
#include "model/tokens.hpp"

namespace tolvo {
namespace {

struct ProvisionFlags {
  std::string host;
  std::string admin_token;
  std::vector<std::string> slots;
  std::string operator_prefix;
  std::vector<std::string> repos;
  std::string email_domain;
  std::string format;
  bool save = false;
};

constexpr const char* provision_long_text =
    "Creates a Forgejo user for each named slot (if it does not already exist),\n"
    "generates a new API token, and optionally grants write access to repositories.\n"
    "\n"
    "With --operator, usernames follow the pattern claude-<operator>-<N>\n"
    "(e.g. claude-kez-1 for tolvo-slot-1 with --operator kez).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "Existing users are left untouched; only a new token is generated.\n"
    "\n"
    "Use --repo to grant write collaborator access to a repository (repeatable).\n"
    "\n"
    "Use --save to write tokens to ~/.config/tolvo/credentials.json so that\n"
    "tolvo subcommands discover them automatically.\n"
    "\n"
    "Examples:\n"
    "  tolvo forgejo provision --operator kez \\\n"
    "    --slot tolvo-slot-1 --slot tolvo-slot-2 --slot tolvo-slot-3 --slot tolvo-slot-4 \\\n"
    "    --repo quarnell/tolvo --save\n"
    "\n"
    "  # Emit shell-eval-able export lines:\n"
    "  tolvo forgejo provision --operator kez --slot tolvo-slot-1 --format shell";

// Work is ordered so that cheap checks come first: the slot list, then the token, then the
// repositories, and only after these the calls that change accounts.
Result<void> run_provision(cli::Command& command, const ProvisionFlags& flags) {
  if (flags.slots.empty()) return fail("at least one --slot is required");
  std::string token = flags.admin_token;
  // An explicit --admin-token wins. The usual token lookup for the host runs only when it is
  // empty, and a failure there is reworded to tell the operator which ways there are to supply
  // one.
  if (token.empty()) {
    auto resolved = resolveToken(flags.host);
    if (!resolved) {
      return fail("no Forgejo token: " + resolved.error().message() +
                  " (set --admin-token or FORGEJO_TOKEN, or configure tea)");
    }
    token = std::move(*resolved);
  }
  auto client = forgejoAdminClient::make(flags.host, token);
  // Every --repo is checked before the first request.
  auto repos = parse_repo_refs(flags.repos);
  if (!repos) return fail(repos.error());

  // The parsed repositories are moved into the options, so repos must not be used below this line.
  ProvisionOptions options{flags.slots, flags.operator_prefix, flags.email_domain, std::move(*repos), flags.save};
  // Messages along the way go to the error stream, which leaves standard output to the results
  // alone; that matters when the shell format is fed to eval.
  auto outcome = provision_slots(client, options, command.err());
  // Slots finished before a failure already have new passwords and tokens:
  // show them, so the operator can still use them.
  if (!outcome.results.empty() || !outcome.error) {
    // Skipped only when there is an error and no slot was finished. A run without errors prints
    // even an empty list.
    command.out() << format_provision_results(outcome.results, flags.format);
  }
  // Returned after the printing, so a partly finished run still ends as a failure. With three
  // slots and a failure on the third, the first two are shown and then the error is reported.
  if (outcome.error) return fail(*outcome.error);
  return ok();
}

}  // namespace

void declare_forgejo_provision_command(cli::Command& provision) {
  provision.long_text = provision_long_text;
  // Owned by the command, since the handler below keeps a reference to it after this function
  // ends.
  auto& flags = provision.own(std::make_unique<ProvisionFlags>());
  provision.flag_string("host", &flags.host, deployment::forgejo_host, "Forgejo hostname");
  config::bind(provision, "host", config::Setting::forgejo_url, config::Form::host);
  provision.flag_string("admin-token", &flags.admin_token, "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  provision.flag_string_list("slot", &flags.slots, "Slot name to provision (repeatable, e.g. tolvo-slot-1)");
  provision.flag_string("operator", &flags.operator_prefix, "",
                        "Operator prefix for username derivation (e.g. kez \u2192 claude-kez-N)");
  provision.flag_string_list("repo", &flags.repos, "Grant write access to this repo (repeatable, format: owner/repo)");
  provision.flag_string("email-domain", &flags.email_domain, deployment::bot_email_domain,
                        "Domain for bot account email addresses");
  provision.flag_string("format", &flags.format, "table", "Output format: table, shell, json");
  provision.flag_bool("save", &flags.save, false, "Save tokens to ~/.config/tolvo/credentials.json");
  provision.run = [&flags](cli::Command& command, const std::vector<std::string>&) {
    return run_provision(command, flags);
  };
}

}  // namespace tolvo
