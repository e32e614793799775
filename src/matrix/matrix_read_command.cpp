/*
 * Declares the command that prints a room's recent messages. The declaration sets the help text,
 * the one-argument rule and the flags, and stores a handler. When that handler runs, it finds an
 * access token, checks whether its output is a terminal and leaves the request and the printing to
 * matrixGetMessages.
 */
#include <unistd.h>

#include <memory>
#include <string>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "matrix/commands.hpp"
#include "matrix/room_commands.hpp"
#include "matrix/room_messages.hpp"
#include "model/tokens.hpp"
#include "platform/standard_streams.hpp"

namespace tolvo {
namespace {

struct MatrixReadFlags {
  std::string homeserver;
  int limit = 50;
};

std::string read_long_text() {
  const std::string room = sample_room_id();
  return "Fetch and print recent messages from a Matrix room in chronological order.\n"
         "\n"
         + std::string(matrix_token_order_help) +
         "\n"
         "Examples:\n"
         "  tolvo matrix-read " + room + "\n"
         "  tolvo matrix-read " + room + " --limit 100";
}

}  // namespace

void declare_matrix_read_command(cli::Command& read) {
  read.long_text = read.keep(read_long_text());
  read.args = cli::ArgRule::exact(1);
  // The command takes ownership, because the flag pointers and the handler's captured reference
  // are used after this function has returned.
  auto& flags = read.own(std::make_unique<MatrixReadFlags>());
  read.flag_string("homeserver", &flags.homeserver, deployment::matrix_url, "Matrix homeserver base URL");
  config::bind(read, "homeserver", config::Setting::matrix_homeserver);
  read.flag_int("limit", &flags.limit, 50, "number of messages to fetch");
  read.run = [&flags](cli::Command& command, const std::vector<std::string>& args) -> Result<void> {
    auto token = resolveMatrixToken();
    if (!token) return fail(token.error());
    // Other people's text: keep it from driving the operator's terminal.
    const bool terminal = is_standard_output(command.out()) && ::isatty(STDOUT_FILENO) == 1;
    // args[0] is there because the argument rule above asks for exactly one.
    return matrixGetMessages(matrix_room_client(), flags.homeserver, *token, args[0], flags.limit,
                             command.out(), terminal);
  };
}

}  // namespace tolvo
