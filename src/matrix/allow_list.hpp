// Which Matrix users may invite an account into rooms and write requests to
// it: named users (@alice:example.org), whole servers (:example.org), or by
// default the users of the account's own server.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvo {

// The server name of a user ID (after its first ':'), or empty when it has
// none.
std::string_view matrix_server_of(std::string_view user_id);

class MatrixAllowList {
 public:
  // From the --matrix-allow values; none: the users of the account's own
  // server. A value that is neither @user:server nor :server fails with
  // "invalid --matrix-allow %q: expected @user:server or :server".
  static Result<MatrixAllowList> parse(const std::vector<std::string>& values);

  // Whether `user_id` may invite and write, for the account `own_user_id`
  // (which matters only without entries). Server names match without regard
  // to ASCII case, the user name before them exactly. An empty or malformed user
  // ID is never allowed.
  bool allows(std::string_view user_id, std::string_view own_user_id) const;

  // For the start-up log: "users of :example.org" or "@alice:x.org, :y.org".
  std::string describe(std::string_view own_user_id) const;

 private:
  std::set<std::string> users_;    // localpart as given, server in lower case
  std::set<std::string> servers_;  // lower case, without the ':'
};

}  // namespace tolvo
