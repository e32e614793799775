/*
 * Declares the command that posts one text message to a room. Its handler passes the parsed flags
 * and the room to run_matrix_send, which settles on a body, then finds a token, then sends.
 */
#include <memory>
#include <string>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "matrix/commands.hpp"
#include "matrix/room_commands.hpp"
#include "matrix/room_messages.hpp"
#include "platform/files.hpp"
#include "model/tokens.hpp"

namespace tolvo {
namespace {

struct MatrixSendFlags {
  std::string homeserver;
  std::string body;
  bool from_stdin = false;
};

std::string send_long_text() {
  const std::string room = sample_room_id();
  return "Send a text message to a Matrix room via the Client-Server API.\n"
         "\n"
         "The room ID should be in the form !roomid:server (internal ID) or\n"
         "#alias:server (room alias).\n"
         "\n"
         + std::string(matrix_token_order_help) +
         "\n"
         "Examples:\n"
         "  tolvo matrix-send " + room + " --body \"Hello\"\n"
         "  tolvo matrix-send " + room + " --stdin < reply.md";
}

Result<void> run_matrix_send(cli::Command& command, const MatrixSendFlags& flags, const std::string& room) {
  std::string body = flags.body;
  if (flags.from_stdin) {
    // The test looks at the text, not at whether the flag was given, so an empty --body together
    // with --stdin passes and standard input is read.
    if (!flags.body.empty()) return fail("--body and --stdin are mutually exclusive");
    auto input = read_standard_input();
    if (!input) return fail_wrap("reading stdin", input.error());
    body = std::move(*input);
  }
  // Catches a missing body, an empty --body and empty standard input alike, before a token is
  // looked up. Input of a single newline is not empty and goes out as it is.
  if (body.empty()) return fail("message body is empty; use --body or --stdin");
  auto token = resolveMatrixToken();
  if (!token) return fail(token.error());
  return matrixSendMessage(matrix_room_client(), flags.homeserver, *token, room, body, command.out());
}

}  // namespace

void declare_matrix_send_command(cli::Command& send) {
  send.long_text = send.keep(send_long_text());
  send.args = cli::ArgRule::exact(1);
  // Owned by the command, since the handler below keeps a reference to these flags beyond this
  // call.
  auto& flags = send.own(std::make_unique<MatrixSendFlags>());
  send.flag_string("homeserver", &flags.homeserver, deployment::matrix_url, "Matrix homeserver base URL");
  config::bind(send, "homeserver", config::Setting::matrix_homeserver);
  send.flag_string("body", &flags.body, "", "message body text");
  send.flag_bool("stdin", &flags.from_stdin, false, "read message body from stdin");
  send.run = [&flags](cli::Command& command, const std::vector<std::string>& args) {
    return run_matrix_send(command, flags, args[0]);
  };
}

}  // namespace tolvo
