/*
 * Remembers the latest outcome of each kind of contact and a bounded list of refusals, and renders
 * both as JSON. The public methods lock mu_ themselves, so reports and reads may come from
 * different threads; note() and contact_json() take no lock and rely on the caller holding it.
 */
#include "dispatcher/health.hpp"

#include <chrono>

namespace tolvo {

DispatcherHealth::DispatcherHealth() : started_(Timestamp::now()) {}

// Overwrites the previous outcome, so a success wipes out an earlier failure along with its text.
// An error passed with ok set is dropped.
void DispatcherHealth::note(Contact& contact, bool ok, std::string error) {
  contact.at = Timestamp::now();
  contact.ok = ok;
  contact.error = ok ? std::string() : std::move(error);
}

void DispatcherHealth::relay(bool registered, std::string error) {
  std::lock_guard lock(mu_);
  note(relay_, registered, std::move(error));
}

void DispatcherHealth::forgejo(bool answered, std::string error) {
  std::lock_guard lock(mu_);
  note(forgejo_, answered, std::move(error));
}

void DispatcherHealth::matrix(bool answered, std::string error) {
  std::lock_guard lock(mu_);
  note(matrix_, answered, std::move(error));
}

void DispatcherHealth::own_accounts(bool known, std::string error) {
  std::lock_guard lock(mu_);
  note(own_accounts_, known, std::move(error));
}

void DispatcherHealth::refused(std::string who, std::string why) {
  std::lock_guard lock(mu_);
  refusals_.push_front({Timestamp::now(), std::move(who), std::move(why)});
  // One entry is added per call, so removing one is enough: the 17th refusal pushes out the
  // oldest.
  if (refusals_.size() > refusals_kept) refusals_.pop_back();
}

OrderedJson DispatcherHealth::contact_json(const Contact& contact, const char* ok_key) {
  OrderedJson out = OrderedJson::object();
  out[ok_key] = contact.ok;
  out["at"] = format_rfc3339(contact.at);
  if (!contact.error.empty()) out["error"] = contact.error;
  return out;
}

OrderedJson DispatcherHealth::peers_json(SysTime now) const {
  std::lock_guard lock(mu_);
  OrderedJson out = OrderedJson::object();
  out["started_at"] = format_rfc3339(started_);
  // Whole seconds, cut off rather than rounded: 59.9 s gives 59.
  out["uptime_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(now - *started_.at).count();
  // note() stamps failures too, so a peer whose first contact failed is listed, with its error.
  if (!relay_.at.is_zero()) out["relay"] = contact_json(relay_, "registered");
  if (!forgejo_.at.is_zero()) out["forgejo"] = contact_json(forgejo_, "ok");
  if (!matrix_.at.is_zero()) out["matrix"] = contact_json(matrix_, "ok");
  if (!own_accounts_.at.is_zero()) out["own_accounts"] = contact_json(own_accounts_, "known");
  return out;
}

OrderedJson DispatcherHealth::refusals_json() const {
  std::lock_guard lock(mu_);
  OrderedJson out = OrderedJson::array();
  for (const Refusal& refusal : refusals_) {
    out.push_back(OrderedJson{{"at", format_rfc3339(refusal.at)}, {"who", refusal.who}, {"why", refusal.why}});
  }
  return out;
}

}  // namespace tolvo
