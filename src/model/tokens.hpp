// Token resolvers: each looks through a fixed list of sources in a fixed order
// and returns the first non-empty token, or an error that says how to supply
// one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tolvo {

// Forgejo: $FORGEJO_TOKEN, then the tea login for `host` (a bare host name).
Result<std::string> resolveToken(std::string_view host);

// Matrix: $MATRIX_TOKEN, then the current slot's entry in the credentials
// file, then $MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken();

// Sourcebot: $SOURCEBOT_TOKEN, then ~/.config/tolvo/sourcebot-token (trimmed).
Result<std::string> resolveSourcebotToken();

// The dispatcher's own tokens, each from its flag value first.

// Forgejo: `flag`, else resolveToken with the host of `forgejo_url`.
Result<std::string> dispatcher_forgejo_token(std::string_view flag, std::string_view forgejo_url);

// Forwarded to agents in chat dispatches: `flag`, $MATRIX_BOT_TOKEN, then
// ~/.config/tolvo/matrix-bot-token (trimmed); empty when none has one.
std::string dispatcher_matrix_bot_token(std::string_view flag);

// The embedded sync loop's: `flag`, $MATRIX_SYNC_TOKEN, then the dispatcher's
// entry in the credentials file (said through `log`); empty when none has one.
std::string dispatcher_matrix_sync_token(std::string_view flag, const LogFn& log);

}  // namespace tolvo
