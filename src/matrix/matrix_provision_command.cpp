/*
 * Registers a Matrix account for each requested slot, and for the dispatcher if asked, and issues
 * each one a new token. The run function checks the flags and builds the full account list before
 * it contacts the cluster, then handles the accounts one by one in list order. Each finished
 * account is added to the results, which are printed as a table or JSON at the end, or to standard
 * error if a later account fails. Saving happens per account, right after its token is issued.
 */
#include "matrix/matrix_provision_command.hpp"

#include <memory>

#include "base/deployment.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "matrix/commands.hpp"
#include "matrix/mas.hpp"
#include "model/credentials.hpp"
#include "model/slot.hpp"

namespace tolvo {
namespace {

constexpr const char* provision_long_text =
    "Creates a Matrix user for each named slot (via mas-cli in the MAS pod) and\n"
    "issues a new compatibility access token for each.\n"
    "\n"
    "With --operator, slot usernames follow the pattern claude-<operator>-<N>\n"
    "(e.g. claude-kez-1 for tolvo-slot-1 with --operator kez).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "With --dispatcher, also provisions a dispatcher account named\n"
    "claude-<operator>-dispatcher. Its token is saved under the key\n"
    "\"tolvo-dispatcher\" in credentials.json and is auto-discovered by\n"
    "tolvo dispatcher run.\n"
    "\n"
    "Existing users are left untouched; only a new token is issued.\n"
    "\n"
    "Use --save to write tokens to ~/.config/tolvo/credentials.json so that\n"
    "tolvo subcommands (matrix-send, matrix-read, dispatcher run, etc.) discover\n"
    "them automatically.\n"
    "\n"
    "Requires kubectl access to the cluster with exec permissions on the matrix namespace.\n"
    "\n"
    "Examples:\n"
    "  tolvo matrix provision --operator kez \\\n"
    "    --slot tolvo-slot-1 --slot tolvo-slot-2 \\\n"
    "    --slot tolvo-slot-3 --slot tolvo-slot-4 \\\n"
    "    --dispatcher --save\n"
    "  tolvo matrix provision --operator kez --slot tolvo-slot-3 --format json";

// The digits after the last "-" when the name ends in "-<digits>".
std::string trailing_number(std::string_view slot) {
  // Walks back over the digits, then requires a "-" before them: "tolvo-slot-12" gives "12", while
  // "slot3" and "123" give an empty string.
  std::size_t start = slot.size();
  while (start > 0 && slot[start - 1] >= '0' && slot[start - 1] <= '9') --start;
  if (start == slot.size() || start == 0 || slot[start - 1] != '-') return "";
  return std::string(slot.substr(start));
}

std::string strip_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

// Slots and the dispatcher are reduced to this one shape, so that a single loop can provision
// both. The context opens the error messages about the account.
struct Account {
  std::string key;  // the slot name, or tolvo-dispatcher
  std::string username;
  std::string display_name;
  std::string context;  // "slot <name>" or "dispatcher"
};

}  // namespace

// Operator "kez" and slot "tolvo-slot-1" give "Claude KEZ-1". Without an operator, or with a slot
// that has no trailing number, the slot name is shown whole, as in "Claude (tolvo-slot-1)".
std::string provision_display_name(std::string_view operator_prefix, std::string_view slot) {
  std::string number = trailing_number(slot);
  if (!operator_prefix.empty() && !number.empty()) return "Claude " + to_upper(operator_prefix) + "-" + number;
  return "Claude (" + std::string(slot) + ")";
}

Result<std::string> homeserver_domain(std::string_view homeserver) {
  std::string domain = strip_prefix(strip_prefix(homeserver, "https://"), "http://");
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  if (domain.find_first_of("/ \t\n\r\v\f") != std::string::npos) {
    return fail("invalid --homeserver " + quote(homeserver) +
                ": want a domain such as example.org, without \"/\" or white space");
  }
  return domain;
}

std::string format_provision_table(const std::vector<provisionResult>& results) {
  // The token comes last and is not padded, so its length cannot shift another column.
  const auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                      std::string_view e) {
    return pad_right(a, 20) + " " + pad_right(b, 20) + " " + pad_right(c, 8) + " " + pad_right(d, 45) + " " +
           std::string(e) + "\n";
  };
  std::string text = row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  text += std::string(120, '-') + "\n";
  for (const auto& result : results) {
    text += row(result.Slot, result.Username, result.Created ? "yes" : "no", result.MXID, result.Token);
  }
  return text;
}

std::string format_provision_json(const std::vector<provisionResult>& results) {
  // The ordered JSON type keeps the keys in the order they are set here.
  OrderedJson list = OrderedJson::array();
  for (const auto& result : results) {
    OrderedJson item = OrderedJson::object();
    item["slot"] = result.Slot;
    item["username"] = result.Username;
    item["mxid"] = result.MXID;
    item["token"] = result.Token;
    item["created"] = result.Created;
    list.push_back(std::move(item));
  }
  return encode(list, 2) + "\n";
}

Result<void> run_matrix_provision(const MatrixProvisionFlags& flags, std::ostream& out,
                                  std::ostream& err) {
  // A run for the dispatcher alone is valid, but its user name is built from the operator, so that
  // flag must then be present.
  if (flags.slots.empty() && !flags.dispatcher) return fail("at least one --slot or --dispatcher is required");
  if (flags.dispatcher && flags.operator_prefix.empty()) return fail("--dispatcher requires --operator");
  auto domain = homeserver_domain(flags.homeserver);
  if (!domain) return fail(domain.error());

  std::vector<Account> accounts;
  for (const auto& slot : flags.slots) {
    accounts.push_back({slot, slotUsername(flags.operator_prefix, slot),
                        provision_display_name(flags.operator_prefix, slot), "slot " + slot});
  }
  if (flags.dispatcher) {
    // The dispatcher is added after the slots and is therefore provisioned last. Its key is the
    // fixed credentials key, not a slot name.
    accounts.push_back({std::string(dispatcher_credentials_key), "claude-" + flags.operator_prefix + "-dispatcher",
                        "Claude " + to_upper(flags.operator_prefix) + " Dispatcher", "dispatcher"});
  }
  // mas-cli would take a name that begins with "-" for one of its options.
  for (const auto& account : accounts) {
    // The whole list is checked before the first registration, so a bad name stops the run with no
    // account created.
    if (account.username.starts_with("-")) {
      return fail(account.context + ": user name " + quote(account.username) +
                  " begins with \"-\"; choose a slot name or --operator that does not");
    }
  }

  // Shared by the success and failure paths, so a partial result has the same format as a full
  // one.
  const auto format = [&flags](const std::vector<provisionResult>& results) {
    return flags.format == "json" ? format_provision_json(results) : format_provision_table(results);
  };
  std::vector<provisionResult> results;
  // Accounts done before a failure hold new tokens that exist nowhere else
  // without --save: they go to standard error, ahead of the error.
  const auto failed = [&](Error error) -> Failure {
    // Nothing is printed when the first account fails, since no token has been kept yet.
    if (!results.empty()) err << "provisioned before the failure:\n" << format(results);
    return fail(std::move(error));
  };
  for (const auto& account : accounts) {
    const std::string mxid = "@" + account.username + ":" + *domain;
    // An account that already exists comes back as false, not as an error, so the run continues
    // and still issues it a token. This makes it possible to repeat a run after a failure.
    auto created = masRegisterUser(flags.ns, account.username, account.display_name);
    if (!created) {
      return failed(wrap(account.context, wrap("register " + quote(account.username), created.error())));
    }
    // If this fails, the account just registered stays in place but is missing from the results,
    // which list only accounts with a token.
    auto token = masIssueToken(flags.ns, account.username);
    if (!token) {
      return failed(wrap(account.context, wrap("issue token for " + quote(account.username), token.error())));
    }
    // Recorded before the save, so the token is still printed if writing the credentials fails.
    results.push_back({account.key, account.username, mxid, *token, *created});
    if (flags.save) {
      auto saved = saveSlotCredentials(account.key, "", "", *token, mxid);
      // A failed save is only a warning: the token is already in the results, and the remaining
      // accounts can still be provisioned.
      if (!saved) {
        err << "warning: could not save credentials for " << account.key << ": " << saved.error().message()
            << "\n";
      }
    }
  }

  // Standard output gets the results only when every account succeeded, so a script reading the
  // JSON never sees a partial list there.
  out << format(results);
  return ok();
}

void declare_matrix_provision_command(cli::Command& provision) {
  provision.long_text = provision_long_text;
  // The flag bindings and the run callback keep referring to this object after the function
  // returns, so it is handed to the command and not kept as a local.
  auto& flags = provision.own(std::make_unique<MatrixProvisionFlags>());
  provision.flag_string("namespace", &flags.ns, "matrix", "Kubernetes namespace where the MAS pod runs");
  provision.flag_string("homeserver", &flags.homeserver, deployment::matrix_domain,
                        "Matrix homeserver domain (used to construct MXIDs)");
  provision.flag_string_list("slot", &flags.slots, "Slot name to provision (repeatable, e.g. tolvo-slot-1)");
  provision.flag_string("operator", &flags.operator_prefix, "",
                        "Operator prefix for username derivation (e.g. kez \u2192 claude-kez-N)");
  provision.flag_bool("dispatcher", &flags.dispatcher, false,
                      "Also provision a dispatcher Matrix account (claude-<operator>-dispatcher), saved as "
                      "tolvo-dispatcher");
  provision.flag_string("format", &flags.format, "table", "Output format: table, json");
  provision.flag_bool("save", &flags.save, false, "Save tokens to ~/.config/tolvo/credentials.json");
  provision.run = [&flags](cli::Command& command, const std::vector<std::string>&) {
    return run_matrix_provision(flags, command.out(), command.err());
  };
}

}  // namespace tolvo
