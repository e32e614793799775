// `tolvo matrix-send` and `tolvo matrix-read` run as the built binary against
// the stand-in homeserver.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/matrix_homeserver.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

using e2e::Outcome;

// Sends and reads room messages through the built binary and compares status, standard output and
// standard error with what a user should see. SetUp adds the room and starts the server; each test
// then calls tolvo, which supplies the address, the token and a controlled environment. The server
// lives as long as the test, so a message sent by one run can be read by the next, and sends
// counts over all runs so far.
constexpr const char* room = "!ops:fake.test";

class MatrixRoomCommands : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no command runs without a server.
  void SetUp() override {
    server.add_room(room);
    ASSERT_TRUE(server.start());
  }

  // Runs `tolvo <args> --homeserver <stand-in>/` with `input` on standard
  // input, a fresh home and only the token given here.
  Outcome tolvo(std::vector<std::string> args, const std::string& input = "", const std::string& token = "room-token") {
    args.insert(args.begin(), TOLVO_BINARY);
    // The added slash means each run also covers an address that ends in one.
    args.insert(args.end(), {"--homeserver", server.url() + "/"});
    std::vector<std::string> env = {"HOME=" + home.path().string(), "TZ=UTC"};
    // An empty token leaves the variable unset. Inherited token variables are dropped below;
    // otherwise the "no Matrix token" cases would depend on the machine. TZ=UTC keeps the printed
    // times fixed.
    if (!token.empty()) env.push_back("MATRIX_TOKEN=" + token);
    return e2e::run({.argv = std::move(args),
                     .env = std::move(env),
                     .env_drop = {"MATRIX_BOT_TOKEN=", "MATRIX_TOKEN="},
                     .input = input});
  }
  // Selects by path prefix alone, without looking at the method.
  std::size_t sends() const { return server.requests_under("/_matrix/client/v3/rooms/").size(); }

  // The token must match the default one in tolvo; the user is the sender that matrix-read prints.
  fakes::MatrixHomeserver server{"@bot:fake.test", "room-token"};
  e2e::TempDir home{"matrix-room-home"};
};

TEST_F(MatrixRoomCommands, SendFromStdinKeepsTheTrailingNewlineAndReadShowsIt) {
  auto sent = tolvo({"matrix-send", room, "--stdin"}, "deploy done\n");
  EXPECT_EQ(sent, (Outcome{0, "$fake1\n", ""}));
  auto read = tolvo({"matrix-read", room, "--limit", "3"});
  // Two line breaks: the one kept from standard input, then the one that ends the printed entry.
  EXPECT_EQ(read, (Outcome{0, "[22:13:20] @bot:fake.test: deploy done\n\n", ""}));
}

TEST_F(MatrixRoomCommands, BadInputFailsBeforeAnyRequest) {
  // Empty standard input and a missing body flag give the same message. An empty token field runs
  // the command without a token.
  struct Case {
    std::vector<std::string> args;
    std::string input, token, message;
  } cases[] = {
      {{"matrix-send", room, "--stdin", "--body", "x"}, "never read", "room-token",
       "--body and --stdin are mutually exclusive"},
      {{"matrix-send", room, "--stdin"}, "", "room-token", "message body is empty; use --body or --stdin"},
      {{"matrix-send", room}, "", "room-token", "message body is empty; use --body or --stdin"},
      {{"matrix-send"}, "", "room-token", "accepts 1 arg(s), received 0"},
      {{"matrix-read", "a", "b"}, "", "room-token", "accepts 1 arg(s), received 2"},
      {{"matrix-send", room, "--body", "hi"}, "", "", "no Matrix token"},
      {{"matrix-read", room}, "", "", "no Matrix token"},
  };
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.args);
    auto ran = tolvo(c.args, c.input, c.token);
    EXPECT_EQ(ran.status, 1) << what;
    EXPECT_EQ(ran.out, "") << what;
    EXPECT_NE(ran.err.find("Error: " + c.message), std::string::npos) << what << "\n" << ran.err;
  }
  // The server is shared by all cases, so a request from any one of them would show here.
  EXPECT_EQ(sends(), 0u);
}

TEST_F(MatrixRoomCommands, ServerRefusalEndsWithStatusOne) {
  server.fail_room(room, 403);
  auto sent = tolvo({"matrix-send", room, "--body", "hi"});
  EXPECT_EQ(sent.status, 1);
  // Only the start of the server's reply is compared: the status and the error code.
  EXPECT_NE(sent.err.find("Error: Matrix returned HTTP 403: {\"errcode\":\"M_FORBIDDEN\""), std::string::npos)
      << sent.err;
}

}  // namespace
}  // namespace tolvo
