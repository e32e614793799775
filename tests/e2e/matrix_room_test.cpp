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

constexpr const char* room = "!ops:fake.test";

class MatrixRoomCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add_room(room);
    ASSERT_TRUE(server.start());
  }

  // Runs `tolvo <words>` under bash with `input` on standard input, a fresh
  // home and only the token given here.
  Outcome tolvo(const std::string& words, const std::string& input = "", const std::string& token = "room-token") {
    std::string script = "printf '%s' \"$INPUT\" | env -u MATRIX_BOT_TOKEN -u MATRIX_TOKEN ";
    if (!token.empty()) script += "MATRIX_TOKEN=" + token + " ";
    script += std::string(TOLVO_BINARY) + " " + words;
    return e2e::run({"env", "HOME=" + home.path().string(), "TZ=UTC", "INPUT=" + input, "bash", "-c", script});
  }
  std::string hs() const { return " --homeserver " + server.url() + "/"; }
  std::size_t sends() const { return server.requests_to("/_matrix/client/v3/rooms/").size(); }

  fakes::MatrixHomeserver server{"@bot:fake.test", "room-token"};
  e2e::TempDir home{"matrix-room-home"};
};

TEST_F(MatrixRoomCommands, SendFromStdinKeepsTheTrailingNewlineAndReadShowsIt) {
  auto sent = tolvo("matrix-send '" + std::string(room) + "' --stdin" + hs(), "deploy done\n");
  EXPECT_EQ(sent, (Outcome{0, "$fake1\n", ""}));
  auto read = tolvo("matrix-read '" + std::string(room) + "' --limit 3" + hs());
  EXPECT_EQ(read, (Outcome{0, "[22:13:20] @bot:fake.test: deploy done\n\n", ""}));
}

TEST_F(MatrixRoomCommands, BadInputFailsBeforeAnyRequest) {
  struct Case {
    std::string words, input, token, message;
  } cases[] = {
      {"matrix-send '!ops:fake.test' --stdin --body x", "never read", "room-token",
       "--body and --stdin are mutually exclusive"},
      {"matrix-send '!ops:fake.test' --stdin", "", "room-token", "message body is empty; use --body or --stdin"},
      {"matrix-send '!ops:fake.test'", "", "room-token", "message body is empty; use --body or --stdin"},
      {"matrix-send", "", "room-token", "accepts 1 arg(s), received 0"},
      {"matrix-read a b", "", "room-token", "accepts 1 arg(s), received 2"},
      {"matrix-send '!ops:fake.test' --body hi", "", "", "no Matrix token"},
      {"matrix-read '!ops:fake.test'", "", "", "no Matrix token"},
  };
  for (const auto& c : cases) {
    auto ran = tolvo(c.words + hs(), c.input, c.token);
    EXPECT_EQ(ran.status, 1) << c.words;
    EXPECT_EQ(ran.out, "") << c.words;
    EXPECT_NE(ran.err.find("Error: " + c.message), std::string::npos) << c.words << "\n" << ran.err;
  }
  EXPECT_EQ(sends(), 0u);
}

TEST_F(MatrixRoomCommands, ServerRefusalEndsWithStatusOne) {
  server.fail_room(room, 403);
  auto sent = tolvo("matrix-send '!ops:fake.test' --body hi" + hs());
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(sent.err.find("Error: Matrix returned HTTP 403: {\"errcode\":\"M_FORBIDDEN\""), std::string::npos)
      << sent.err;
}

}  // namespace
}  // namespace tolvo
