// The program's own accounts, whose comments and messages start, steer and
// stop nothing: an agent's comment or an acknowledgement that repeats an
// intent may hold "/claude" of its own.
//
// Accounts named in the credentials file are known by name. The others are
// known only by a token (the dispatcher's, a slot's, the Matrix bot's) and
// must be looked up; until every lookup of a kind has answered, requests of
// that kind are refused, since one of them could be the program talking to
// itself.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "model/credentials.hpp"

namespace tolvo {

// Accounts known by name, lower case.
struct OwnAccountNames {
  std::set<std::string> forge_logins;
  std::set<std::string> matrix_ids;

  // The slot accounts of the credentials file, and the dispatcher's Matrix
  // account there.
  static OwnAccountNames from_credentials(const CredentialsMap& credentials);
};

class OwnAccounts {
 public:
  enum class Kind { forge_login, matrix_id };
  // An account known by its token: `what` names the token in log lines
  // ("the dispatcher's Forgejo token"); `ask` answers the account's name.
  struct Lookup {
    Kind kind;
    std::string what;
    std::function<Result<std::string>()> ask;
  };

  explicit OwnAccounts(OwnAccountNames names = {}, std::vector<Lookup> lookups = {});

  bool has_forge_login(std::string_view login) const;
  bool has_matrix_id(std::string_view user_id) const;

  // Why not every account of `kind` is known yet; nullopt once all are.
  std::optional<std::string> unknown(Kind kind) const;
  bool all_known() const;

  // Asks each lookup still open once. Told the outcome of each round: true,
  // or false and why not.
  void resolve();
  std::function<void(bool known, const std::string& why)> on_round;

  // After a first round that left accounts unknown: waits `first`, asks
  // again, and so on, twice as long after each failed round up to `longest`,
  // until every account is known or `stop` is requested.
  void resolve_until_known(std::stop_token stop, std::chrono::milliseconds first,
                           std::chrono::milliseconds longest, const LogFn& log);

 private:
  struct Open {
    Lookup lookup;
    std::string error;  // of the last attempt; empty: not asked yet
  };

  mutable std::mutex mu_;  // guards everything below; never held while asking
  OwnAccountNames names_;
  std::vector<Open> open_;
};

}  // namespace tolvo
