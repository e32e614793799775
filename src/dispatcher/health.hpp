// What the dispatcher knows of its own health: since when it runs, whether
// the relay took its registration, when Forgejo and Matrix last answered, and
// the last requests it refused. Kept in memory for GET /status.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"

namespace tolvo {

class DispatcherHealth {
 public:
  // How many refusals are kept; older ones are dropped.
  static constexpr std::size_t refusals_kept = 16;

  DispatcherHealth();

  void relay(bool registered, std::string error = "");
  void forgejo(bool answered, std::string error = "");
  void matrix(bool answered, std::string error = "");
  // Whether the program's own accounts are all known (see OwnAccounts).
  void own_accounts(bool known, std::string error = "");
  // A request that started nothing: who asked ("user \"bob\" on repo
  // \"team/app\"", a Matrix user) and why.
  void refused(std::string who, std::string why);

  // {"started_at", "uptime_seconds", "relay", "forgejo", "matrix",
  // "own_accounts"} (a peer never contacted, accounts never looked up, left out) and, separately, the refusals newest first.
  OrderedJson peers_json(SysTime now) const;
  OrderedJson refusals_json() const;

 private:
  struct Contact {
    Timestamp at;  // zero: never
    bool ok = false;
    std::string error;
  };
  struct Refusal {
    Timestamp at;
    std::string who;
    std::string why;
  };
  static void note(Contact& contact, bool ok, std::string error);
  static OrderedJson contact_json(const Contact& contact, const char* ok_key);

  mutable std::mutex mu_;
  const Timestamp started_;
  Contact relay_, forgejo_, matrix_, own_accounts_;
  std::deque<Refusal> refusals_;
};

}  // namespace tolvo
