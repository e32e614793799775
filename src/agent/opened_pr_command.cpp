// `tolvo agent opened-pr <pr>`: records in the dispatcher the PR this slot
// opened, so that comments on it come back to this slot.
#include <ostream>

#include "agent/commands.hpp"
#include "agent/dispatcher_client.hpp"
#include "agent/scan_integer.hpp"
#include "base/text.hpp"

namespace tolvo {
namespace {

constexpr std::string_view opened_pr_long =
    "Records the PR number that this slot opened, so that follow-up /claude\n"
    "comments on that PR are routed back to this slot rather than an arbitrary\n"
    "free slot. Call this immediately after tea pr create or tolvo pr create.\n"
    "\n"
    "  tolvo agent opened-pr 180\n"
    "  tolvo agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";

Result<void> run_opened_pr(std::ostream& out, const DispatcherFlags& flags,
                           const std::string& argument) {
  // The slot comes first: outside a slot the number is never looked at.
  auto slot = slot_name(flags);
  if (!slot) return fail(slot.error());
  auto pr = scan_integer(argument);
  if (!pr || *pr <= 0) return fail("pr must be a positive integer, got " + quote(argument));

  OrderedJson body;
  body["pr"] = *pr;
  body["slot"] = *slot;
  auto response = post_to_dispatcher(HttpClient(), flags.dispatcher_url + "/slot/opened-pr", body);
  if (!response) return fail_wrap("notifying dispatcher", response.error());
  if (auto status = require_success(*response); !status) return status;
  out << "slot " << *slot << " recorded opened PR #" << *pr << "\n";
  return ok();
}

}  // namespace

void declare_opened_pr_command(cli::Command& opened_pr) {
  opened_pr.long_text = opened_pr_long;
  opened_pr.args = cli::ArgRule::exact(1);
  DispatcherFlags& flags = add_dispatcher_flags(opened_pr);
  opened_pr.run = [&flags](cli::Command& self, const std::vector<std::string>& args) {
    return run_opened_pr(self.out(), flags, args.at(0));
  };
}

}  // namespace tolvo
