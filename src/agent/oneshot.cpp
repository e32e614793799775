/*
 * Adds the agent commands that do one thing and exit: register and deregister call the relay, done
 * and opened-pr post JSON to the dispatcher, and slot-info only prints what the working directory
 * tells. add_oneshot_commands() builds them, tying each command's flags to a small run function
 * that checks its input, makes at most one call and prints its success line last. Errors travel
 * back as Result values, so a failed command prints no success line. notifyDispatcherDone() is
 * also open to callers outside the command line.
 */
#include "agent/oneshot.hpp"

#include <memory>
#include <ostream>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/http_client.hpp"
#include "shell/relay.hpp"
#include "shell/slot.hpp"

namespace tolvo {
namespace {

// Request paths such as "/slot/free" are appended to this URL, or to the one given by flag, as
// they are, so a base URL should not end in a slash.
constexpr const char* default_dispatcher_url = "http://127.0.0.1:18081";

// The port rule is repeated here as text (19998 + N, so slot-3 gives 20001), while the command
// prints what currentSlotInfo() returns. A change to the rule has to be made in both places.
constexpr const char* slot_info_long =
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

constexpr const char* done_long =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  tolvo agent done\n"
    "  tolvo agent done --dispatcher-url http://127.0.0.1:18081";

constexpr const char* opened_pr_long =
    "Records the PR number that this slot opened, so that follow-up /claude\n"
    "comments on that PR are routed back to this slot rather than an arbitrary\n"
    "free slot. Call this immediately after tea pr create or tolvo pr create.\n"
    "\n"
    "  tolvo agent opened-pr 180\n"
    "  tolvo agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";

// register and deregister differ only in these words.
struct RelayAction {
  const char* use;
  const char* short_text;
  // The HTTP method is what tells the relay the two actions apart: both go to the same /register
  // path.
  const char* method;
  const char* url_missing;  // the --url error
  const char* failing;      // context of a relay failure
  const char* done;         // first word of the success line
};

// The commands keep references to these elements and read them when they run, so the table must
// have static lifetime.
constexpr RelayAction relay_actions[] = {
    {"register", "Register a wakeup URL with the relay (one-shot)", "POST",
     "--url is required for register", "registering", "registered"},
    {"deregister", "Deregister a wakeup URL from the relay (one-shot)", "DELETE",
     "--url is required for deregister", "deregistering", "deregistered"},
};

// Checks the flags before anything is sent. An issue of 0 counts as not given, so --issue 0
// without a branch is refused too.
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

// Each dispatcher command has its own copy, unlike the relay flags, which register and deregister
// share.
struct DispatcherFlags {
  std::string slot;
  std::string dispatcher_url;
};

DispatcherFlags& add_dispatcher_flags(cli::Command& command) {
  // The command owns the struct because the flag parser writes through pointers to its fields and
  // the run lambda keeps a reference to it; a local would be gone by then.
  auto& flags = command.own(std::make_unique<DispatcherFlags>());
  command.flag_string("slot", &flags.slot, "",
                      "slot name (default: auto-detected from worktree path)");
  command.flag_string("dispatcher-url", &flags.dispatcher_url, default_dispatcher_url,
                      "dispatcher base URL");
  return flags;
}

// --slot, else the slot of the working directory.
Result<std::string> slot_name(const DispatcherFlags& flags) {
  // An empty --slot is the same as none. With the flag set the working directory is not consulted,
  // so the command also works outside a slot.
  if (!flags.slot.empty()) return flags.slot;
  auto info = currentSlotInfo();
  if (!info) return fail_wrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

// Transport failures are errors; any answer, whatever its status, is a value.
Result<ClientResponse> post_to_dispatcher(const HttpClient& client, std::string url,
                                          const OrderedJson& body) {
  ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = encode(body);
  return client.send(request);
}

Result<void> require_success(const ClientResponse& response) {
  // Anything from 300 up is a failure, including a redirect handed back as the answer: a 204
  // passes, a 302 becomes "HTTP 302: " and the body.
  if (response.status < 300) return ok();
  return fail("HTTP " + std::to_string(response.status) + ": " + response.body);
}

Result<void> run_slot_info(std::ostream& out) {
  auto info = currentSlotInfo();
  if (!info) return fail(info.error());
  // Two plain name=value lines, because the help tells users to pass them to the shell's eval; any
  // extra text here would be run as shell code.
  out << "slot=" << info->name << "\nport=" << info->port << "\n";
  return ok();
}

Result<void> run_done(std::ostream& out, const DispatcherFlags& flags) {
  auto slot = slot_name(flags);
  if (!slot) return fail(slot.error());
  auto notified = notifyDispatcherDone(flags.dispatcher_url, *slot);
  // Wraps refusals as well as transport failures, since notifyDispatcherDone() returns both as
  // errors.
  if (!notified) return fail_wrap("notifying dispatcher", notified.error());
  out << "slot " << *slot << " marked free\n";
  return ok();
}

Result<void> run_opened_pr(std::ostream& out, const DispatcherFlags& flags,
                           const std::string& argument) {
  // The slot comes first: outside a slot the number is never looked at.
  auto slot = slot_name(flags);
  if (!slot) return fail(slot.error());
  auto pr = scan_integer(argument);
  // Zero and negative numbers are turned down along with text that is no number: "0" and "-3" both
  // end here, quoted in the message.
  if (!pr || *pr <= 0) return fail("pr must be a positive integer, got " + quote(argument));

  OrderedJson body;
  // The number is sent as a JSON number, not as the text typed: for 180 in slot-2, pr is 180 and
  // slot is "slot-2".
  body["pr"] = *pr;
  body["slot"] = *slot;
  auto response = post_to_dispatcher(HttpClient(), flags.dispatcher_url + "/slot/opened-pr", body);
  if (!response) return fail_wrap("notifying dispatcher", response.error());
  // An answer of 300 or more is returned without the "notifying dispatcher" prefix, which here
  // marks only a request that got no answer.
  if (auto status = require_success(*response); !status) return status;
  out << "slot " << *slot << " recorded opened PR #" << *pr << "\n";
  return ok();
}

}  // namespace

// For callers without a client of their own; the other overload reuses one that the caller holds.
Result<void> notifyDispatcherDone(std::string_view dispatcher_url, std::string_view slot) {
  return notifyDispatcherDone(HttpClient(), dispatcher_url, slot);
}

Result<void> notifyDispatcherDone(const HttpClient& client, std::string_view dispatcher_url,
                                  std::string_view slot) {
  OrderedJson body;
  body["slot"] = std::string(slot);
  auto response = post_to_dispatcher(client, std::string(dispatcher_url) + "/slot/free", body);
  // The error goes out without added context, so each caller can put its own in front, as
  // run_done() does.
  if (!response) return fail(response.error());
  return require_success(*response);
}

// `relay_flags` is kept by reference in the register and deregister commands and read when they
// run, so it has to outlive `agent`.
void add_oneshot_commands(cli::Command& agent, RelayFlags& relay_flags) {
  for (const RelayAction& action : relay_actions) {
    cli::Command& command = agent.add(action.use, action.short_text);
    add_relay_flags(command, relay_flags);
    // `action` is itself a reference to a table element, so the capture refers to that element and
    // stays valid after the loop.
    command.run = [&action, &relay_flags](cli::Command& self, const std::vector<std::string>&) {
      return run_relay_action(self.out(), action, relay_flags);
    };
  }

  cli::Command& slot_info = agent.add(
      "slot-info", "Print the slot name and wakeup listener port for the current worktree",
      slot_info_long);
  slot_info.run = [](cli::Command& self, const std::vector<std::string>&) {
    return run_slot_info(self.out());
  };

  cli::Command& done = agent.add(
      "done", "Signal the dispatcher that this slot has finished its assigned work", done_long);
  DispatcherFlags& done_flags = add_dispatcher_flags(done);
  done.run = [&done_flags](cli::Command& self, const std::vector<std::string>&) {
    return run_done(self.out(), done_flags);
  };

  cli::Command& opened_pr = agent.add(
      "opened-pr <pr>", "Tell the dispatcher which PR this slot just opened", opened_pr_long);
  // Exactly one argument is enforced before run is called, which is what lets the lambda use
  // args.at(0) without a check.
  opened_pr.args = cli::ArgRule::exact(1);
  DispatcherFlags& opened_pr_flags = add_dispatcher_flags(opened_pr);
  opened_pr.run = [&opened_pr_flags](cli::Command& self, const std::vector<std::string>& args) {
    return run_opened_pr(self.out(), opened_pr_flags, args.at(0));
  };
}

}  // namespace tolvo
