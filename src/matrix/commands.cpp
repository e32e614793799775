/*
 * Attaches the Matrix commands to the root from two tables. The matrix entry only groups its
 * subcommands and so has no declare function, while matrix-read and matrix-send are commands
 * directly under the root.
 */
#include "matrix/commands.hpp"

namespace tolvo {
namespace {

constexpr cli::CommandSpec matrix_commands[] = {
    {"provision", "Declaratively provision per-slot Matrix accounts and access tokens",
     declare_matrix_provision_command},
};

constexpr cli::CommandSpec matrix_groups[] = {
    {"matrix", "Manage Matrix resources (users, tokens, etc.)", nullptr, matrix_commands},
    {"matrix-read <room-id>", "Read recent messages from a Matrix room", declare_matrix_read_command},
    {"matrix-send <room-id>", "Send a message to a Matrix room", declare_matrix_send_command},
};

}  // namespace

void add_matrix_commands(cli::Command& root) { root.add(matrix_groups); }

}  // namespace tolvo
