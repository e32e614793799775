// Token resolvers: each looks through a fixed list of sources in a fixed order
// and returns the first non-empty token, or an error that says how to supply
// one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvo {

// Forgejo: $FORGEJO_TOKEN, then the tea login for `host` (a bare host name).
Result<std::string> resolveToken(std::string_view host);

// Matrix: $MATRIX_TOKEN, then the current slot's entry in the credentials
// file, then $MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken();

// Sourcebot: $SOURCEBOT_TOKEN, then ~/.config/tolvo/sourcebot-token (trimmed).
Result<std::string> resolveSourcebotToken();

}  // namespace tolvo
