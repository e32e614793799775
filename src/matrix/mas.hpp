// The Matrix Authentication Service's mas-cli, run in its deployment through
// `kubectl exec`: account registration and compatibility tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace tolvo {

// The prefix MAS puts in front of every compatibility access token.
inline constexpr std::string_view mas_token_prefix = "mct_";

// A token is the prefix followed by the longest run (at least one) of ASCII
// letters, digits and underscores.

// The first token in `output`, or empty.
std::string find_mas_token(std::string_view output);
// `output` with every token replaced by "***", for error texts.
std::string redact_mas_tokens(std::string_view output);

struct MasOutput {
  std::string text;  // standard output and error together, in the order written
  Result<void> status;  // the start failure or non-zero exit, if any
};

// kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service
//   -- mas-cli manage <args...>
MasOutput masExec(std::string_view ns, const std::vector<std::string>& args);

// True when the account was created, false when it existed already.
Result<bool> masRegisterUser(std::string_view ns, std::string_view username, std::string_view display_name);

// A fresh compatibility access token for the account.
Result<std::string> masIssueToken(std::string_view ns, std::string_view username);

}  // namespace tolvo
