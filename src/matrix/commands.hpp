// The Matrix commands: `matrix-send`, `matrix-read` and the `matrix` group.
// `tolvo X Y` lives in `X_Y_command.cpp`, with the declare function that the
// folder's table names.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

void add_matrix_commands(cli::Command& root);

void declare_matrix_provision_command(cli::Command& provision);
void declare_matrix_read_command(cli::Command& read);
void declare_matrix_send_command(cli::Command& send);

}  // namespace tolvo
