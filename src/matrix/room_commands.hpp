// `tolvo matrix-send` and `tolvo matrix-read`: one direct homeserver call each.
#pragma once

#include <string>

#include "base/deployment.hpp"

namespace tolvo {

// The passage of both help texts that says where the token comes from.
inline constexpr const char* matrix_token_order_help =
    "Token resolution order:\n"
    "  1. $MATRIX_TOKEN env var\n"
    "  2. ~/.config/tolvo/credentials.json for the current slot\n"
    "  3. $MATRIX_BOT_TOKEN env var (legacy)\n";

// The room ID the help examples use, quoted for the shell.
inline std::string sample_room_id() { return std::string("'!abc123:") + deployment::matrix_domain + "'"; }

}  // namespace tolvo
