/*
 * Keeps the names of the program's own accounts and the lookups that have yet to supply one. A
 * lookup starts in open_; resolve asks it, and its answer moves into names_ while a failure stays
 * open with its error. The queries read both under mu_, so other threads may call them during a
 * round. resolve_until_known repeats the rounds with growing pauses.
 */
#include "dispatcher/own_accounts.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/text.hpp"

namespace tolvo {

OwnAccountNames OwnAccountNames::from_credentials(const CredentialsMap& credentials) {
  OwnAccountNames own;
  for (const auto& [slot, entry] : credentials) {
    // Empty names are left out, or an empty login would count as one of the program's own.
    if (!entry.ForgejoUsername.empty()) own.forge_logins.insert(to_lower_ascii(entry.ForgejoUsername));
    if (!entry.MatrixMXID.empty()) own.matrix_ids.insert(to_lower_ascii(entry.MatrixMXID));
  }
  return own;
}

OwnAccounts::OwnAccounts(OwnAccountNames names, std::vector<Lookup> lookups) : names_(std::move(names)) {
  for (auto& lookup : lookups) open_.push_back({std::move(lookup), ""});
}

bool OwnAccounts::has_forge_login(std::string_view login) const {
  std::lock_guard lock(mu_);
  return names_.forge_logins.contains(to_lower_ascii(login));
}

bool OwnAccounts::has_matrix_id(std::string_view user_id) const {
  std::lock_guard lock(mu_);
  return names_.matrix_ids.contains(to_lower_ascii(user_id));
}

std::optional<std::string> OwnAccounts::unknown(Kind kind) const {
  std::lock_guard lock(mu_);
  for (const Open& open : open_) {
    if (open.lookup.kind != kind) continue;
    return "the account of " + open.lookup.what + " is not known yet" +
           (open.error.empty() ? std::string() : ": " + open.error);
  }
  return std::nullopt;
}

bool OwnAccounts::all_known() const {
  std::lock_guard lock(mu_);
  return open_.empty();
}

void OwnAccounts::resolve() {
  std::vector<Lookup> asking;
  {
    std::lock_guard lock(mu_);
    if (open_.empty()) return;
    // Copied, because the lock is released before the lookups are asked.
    for (const Open& open : open_) asking.push_back(open.lookup);
  }
  // Asked without the lock: a forge that does not answer holds up nobody.
  std::vector<Result<std::string>> answers;
  for (const Lookup& lookup : asking) answers.push_back(lookup.ask());

  std::string why;
  {
    std::lock_guard lock(mu_);
    std::vector<Open> still_open;
    for (std::size_t i = 0; i < asking.size(); ++i) {
      const Lookup& lookup = asking[i];
      if (answers[i]) {
        auto& names = lookup.kind == Kind::forge_login ? names_.forge_logins : names_.matrix_ids;
        names.insert(to_lower_ascii(*answers[i]));
        continue;
      }
      const std::string error = "asking who " + lookup.what + " belongs to: " + answers[i].error().message();
      // on_round is told just the first failure of a round; every open lookup keeps its own error
      // for unknown().
      if (why.empty()) why = error;
      still_open.push_back({lookup, error});
    }
    open_ = std::move(still_open);
  }
  // Called after the lock is released, so the callback may use the queries, which lock mu_
  // themselves.
  if (on_round) on_round(why.empty(), why);
}

void OwnAccounts::resolve_until_known(std::stop_token stop, std::chrono::milliseconds first,
                                      std::chrono::milliseconds longest, const LogFn& log) {
  std::mutex wait_mu;
  std::condition_variable_any woken;
  // The pause doubles up to `longest`: from 1 ms with a limit of 4 ms it runs 1, 2, 4, 4.
  for (std::chrono::milliseconds wait = first; !all_known(); wait = std::min(wait * 2, longest)) {
    std::string why;
    if (auto unknown_forge = unknown(Kind::forge_login)) why = *unknown_forge;
    else if (auto unknown_matrix = unknown(Kind::matrix_id)) why = *unknown_matrix;
    log("dispatcher: refusing /claude requests while " + why + "; asking again in " +
        std::to_string(wait.count()) + " ms");
    std::unique_lock lock(wait_mu);
    // The predicate is always false, so only the end of the pause or a stop request ends the wait,
    // and stop_requested() tells which it was.
    if (woken.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
    resolve();
  }
  log("dispatcher: own accounts known");
}

}  // namespace tolvo
