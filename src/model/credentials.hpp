// The credentials store: one JSON file in the user's configuration directory
// that maps a slot name (or the dispatcher's reserved key) to the tokens and
// identities the provisioning commands created for it.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tolvo {

// The key of the dispatcher's own Matrix account.
inline constexpr std::string_view dispatcher_credentials_key = "tolvo-dispatcher";

// One key's record. Empty fields are left out of the file.
struct slotCredentials {
  std::string ForgejoToken;
  std::string ForgejoUsername;
  std::string MatrixToken;
  std::string MatrixMXID;
  friend bool operator==(const slotCredentials&, const slotCredentials&) = default;
};

using CredentialsMap = std::map<std::string, slotCredentials>;

// $TOLVO_CREDENTIALS_PATH when set and non-empty, else
// <home>/.config/tolvo/credentials.json (relative when the home is unknown).
std::string credentialsPath();

// Every entry of the file; a missing file gives an empty map.
Result<CredentialsMap> loadAllCredentials();

// Merges the non-empty values into the entry under `key` (an empty value keeps
// the stored one) and rewrites the file. A file that does not parse is never
// overwritten. Saves within one process are serialised.
Result<void> saveSlotCredentials(std::string_view key, std::string_view forgejo_token,
                                 std::string_view forgejo_username, std::string_view matrix_token,
                                 std::string_view matrix_mxid);

// The file's content, parsed: the first JSON value of `text` (anything after
// it is ignored); `null` gives an empty map. `path` only names the file in the
// error, which never quotes the file's content.
Result<CredentialsMap> parse_credentials(std::string_view text, std::string_view path);
// The file's content as written: two-space indentation, sorted keys, fields in
// record order, a newline at the end.
std::string encode_credentials(const CredentialsMap& entries);

// `base` joined with `parts` and cleaned ("a//b/./c" -> "a/b/c"); an empty
// base gives a relative path.
std::string join_clean_path(std::string_view base, std::initializer_list<std::string_view> parts);

}  // namespace tolvo
