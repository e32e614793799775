/*
 * Parses the allow list and decides whether a sender matches it. Entries and user IDs go through
 * the same normalization, so the set lookups can compare exact strings. With both sets empty, the
 * decision and its description fall back to the server of the account's own ID.
 */
#include "matrix/allow_list.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tolvo {
namespace {

// "@local:server" with the server folded to lower case, or empty when the
// text is not of that shape.
std::string normal_user(std::string_view user_id) {
  // The size check also keeps front() from being called on an empty string.
  if (user_id.size() < 2 || user_id.front() != '@') return "";
  const auto colon = user_id.find(':');
  // Rejects a missing colon, an empty name (@:x) and an empty server (@alice:).
  if (colon == std::string_view::npos || colon == 1 || colon + 1 == user_id.size()) return "";
  return std::string(user_id.substr(0, colon + 1)) + to_lower_ascii(user_id.substr(colon + 1));
}

bool printable_without_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
}

}  // namespace

std::string_view matrix_server_of(std::string_view user_id) {
  // The first colon counts, so a port stays in the server: @a:example.org:8448 gives
  // example.org:8448.
  const auto colon = user_id.find(':');
  if (colon == std::string_view::npos) return {};
  return user_id.substr(colon + 1);
}

Result<MatrixAllowList> MatrixAllowList::parse(const std::vector<std::string>& values) {
  MatrixAllowList list;
  for (const auto& value : values) {
    const auto invalid = [&] {
      return fail("invalid --matrix-allow " + quote(value) + ": expected @user:server or :server");
    };
    if (!printable_without_blanks(value)) return invalid();
    // A lone ":" fails this size test and is then refused as a user.
    if (value.size() > 1 && value.front() == ':') {
      list.servers_.insert(to_lower_ascii(std::string_view(value).substr(1)));
      continue;
    }
    std::string user = normal_user(value);
    if (user.empty()) return invalid();
    list.users_.insert(std::move(user));
  }
  return list;
}

bool MatrixAllowList::allows(std::string_view user_id, std::string_view own_user_id) const {
  const std::string user = normal_user(user_id);
  if (user.empty()) return false;
  // This view points into the local user string and must not outlive it.
  const std::string_view server = matrix_server_of(user);
  if (users_.empty() && servers_.empty()) {
    const std::string own = normal_user(own_user_id);
    return !own.empty() && server == matrix_server_of(own);
  }
  return users_.contains(user) || servers_.contains(std::string(server));
}

std::string MatrixAllowList::describe(std::string_view own_user_id) const {
  if (users_.empty() && servers_.empty()) {
    const std::string own = normal_user(own_user_id);
    if (own.empty()) return "nobody (the account's own user ID names no server)";
    return "users of :" + std::string(matrix_server_of(own));
  }
  std::string out;
  // The sets are ordered, so the text lists users first, then servers, each sorted, whatever order
  // the flags had.
  for (const auto& user : users_) out += (out.empty() ? "" : ", ") + user;
  for (const auto& server : servers_) out += (out.empty() ? ":" : ", :") + server;
  return out;
}

}  // namespace tolvo
