// `tolvo matrix-send` and `tolvo matrix-read`: one direct homeserver call each.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

void add_matrix_send_command(cli::Command& root);
void add_matrix_read_command(cli::Command& root);

}  // namespace tolvo
