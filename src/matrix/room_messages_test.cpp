/*
 * Runs the send and read calls against a fake homeserver and checks both the printed text and the
 * requests the server recorded. Tests outside the fixture use a canned HTTP answer or call the
 * parser and terminal_safe directly. Printed times depend on the process-wide TZ variable, so the
 * tests that compare them pin it with LocalZone.
 */
#include "matrix/room_messages.hpp"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/matrix_homeserver.hpp"
#include "support/canned_server.hpp"

namespace tolvo {
namespace {

constexpr const char* room = "!room:fake.test";
// Holds both "#" and "/", which would change the meaning of the URL if they were not escaped.
constexpr const char* alias = "#team/chat:fake.test";

// Pins the local time zone for the duration of a test.
class LocalZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The tzset
  // call is needed because localtime_r need not look at TZ again by itself.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

// GoogleTest makes a new fixture object for each test, so the server starts with no recorded
// requests and the tests can compare exact counts.
class RoomMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add_room(room);
    server.add_room(alias);
    // A fatal failure here keeps the test body from running without a server.
    ASSERT_TRUE(server.start());
  }
  // An empty homeserver stands for the fake server's own address, because a default argument
  // cannot use a member of the object. The result is the printed text, or the error of the call.
  Result<std::string> send(std::string_view body, std::string homeserver = "", const char* to = room) {
    std::ostringstream out;
    auto sent = matrixSendMessage(http, homeserver.empty() ? server.url() : homeserver, server.access_token(), to,
                                  body, out);
    if (!sent) return fail(sent.error());
    return out.str();
  }
  Result<std::string> read(int limit, bool terminal = false, const char* from = room) {
    std::ostringstream out;
    auto got = matrixGetMessages(http, server.url(), server.access_token(), from, limit, out, terminal);
    if (!got) return fail(got.error());
    return out.str();
  }

  fakes::MatrixHomeserver server{"@bot:fake.test", "room-token"};
  HttpClient http = matrix_room_client();
};

TEST_F(RoomMessages, SendPutsOneTextMessageAndPrintsTheEventId) {
  auto printed = send("line one\nline two\n");
  ASSERT_TRUE(printed) << printed.error().message();
  // In the escaped room ID "!" becomes %21, while ":" stays as it is.
  auto puts = server.requests_under("/_matrix/client/v3/rooms/%21room:fake.test/send/m.room.message/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(*printed, "$fake1\n");
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].body, R"({"body":"line one\nline two\n","msgtype":"m.text"})");
  EXPECT_EQ(header_value(puts[0].headers, "Authorization"), "Bearer room-token");
  EXPECT_EQ(header_value(puts[0].headers, "Content-Type"), "application/json");
}

TEST_F(RoomMessages, TwoQuickSendsUseDifferentTransactionIds) {
  ASSERT_TRUE(send("a"));
  ASSERT_TRUE(send("b"));
  auto puts = server.requests_under("/_matrix/client/v3/rooms/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[0].path, puts[1].path);
}

TEST_F(RoomMessages, AliasIsOneEscapedSegmentAndTrailingSlashesGo) {
  for (const std::string suffix : {"", "/", "//"}) {
    auto sent = send("x", server.url() + suffix, alias);
    ASSERT_TRUE(sent) << suffix << ": " << sent.error().message();
  }
  // The three spellings of the base address must lead to the same path, so this one prefix has to
  // find all three requests.
  auto puts = server.requests_under("/_matrix/client/v3/rooms/%23team%2Fchat:fake.test/send/");
  EXPECT_EQ(puts.size(), 3u);
}

TEST_F(RoomMessages, ReadPrintsTextMessagesOldestFirstInLocalTime) {
  // POSIX zone strings count hours west of UTC, so "-05:30" lies east of it: 22:13:20 UTC plus
  // 5:30 is 03:43:20 on the next day.
  LocalZone zone("XST-05:30");
  server.add_message(room, "@alice:fake.test", "first");
  // Has a readable body, so it is the event type alone that must keep it out of the output.
  server.add_event(room, "m.reaction", "@bob:fake.test", {{"body", "not a message"}});
  server.add_event(room, "m.room.message", "@bob:fake.test", OrderedJson::object());  // redacted
  // The message type inside the content is not looked at, so a notice is printed like a plain
  // text.
  server.add_message(room, "@carol:fake.test", "two\nlines", "m.notice");
  server.add_event(room, "m.room.message", "@dave:fake.test", {{"body", 42}});  // skipped
  auto printed = read(50);
  ASSERT_TRUE(printed) << printed.error().message();
  // The stand-in stamps events 1700000000001 ms and on: 22:13:20 UTC.
  EXPECT_EQ(*printed,
            "[03:43:20] @alice:fake.test: first\n"
            "[03:43:20] @bob:fake.test: \n"
            "[03:43:20] @carol:fake.test: two\nlines\n");
}

TEST_F(RoomMessages, LimitIsSentUnchanged) {
  // Zero and negative limits are passed on too; judging them is left to the server.
  for (int limit : {0, -3, 100}) ASSERT_TRUE(read(limit));
  auto gets = server.requests_to("/_matrix/client/v3/rooms/%21room:fake.test/messages");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].query, "dir=b&limit=0");
  EXPECT_EQ(gets[1].query, "dir=b&limit=-3");
  EXPECT_EQ(gets[2].query, "dir=b&limit=100");
}

TEST_F(RoomMessages, RefusalsCarryStatusAndTrimmedBody) {
  server.fail_room(room, 403);
  auto sent = send("x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN","error":"You are not in this room."})");
  auto got = read(5);
  ASSERT_FALSE(got);
  // Reading and sending must word a refusal the same way.
  EXPECT_EQ(got.error().message(), sent.error().message());
}

TEST(RoomMessagesAnswers, ACutBodyIsReadAsFarAsItCameAndEventsWithoutContentAreSkipped) {
  LocalZone zone("UTC");
  const std::string chunk =
      R"({"chunk":[{"type":"m.room.message","sender":"@b:x","origin_server_ts":0},)"
      R"({"type":"m.room.message","sender":"@a:x","origin_server_ts":0,"content":{"body":"hi"}}]})";
  // The header promises nine bytes more than are sent, yet the JSON that arrives is complete and
  // has to be used.
  test_support::CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(chunk.size() + 9) +
                                    "\r\n\r\n" + chunk);
  std::ostringstream out;
  auto got = matrixGetMessages(matrix_room_client(), canned.base_url(), "t", room, 5, out, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(out.str(), "[00:00:00] @a:x: hi\n");
}

TEST_F(RoomMessages, TerminalOutputCannotDriveTheTerminal) {
  LocalZone zone("UTC");
  // The literal is split before "31m" because a hex escape takes in the hex digits that follow it,
  // and "\x9b31" would be one escape.
  server.add_message(room, "@eve\x1b[2J:fake.test", "clear\x1b]0;title\x07 tab\there\x7f\xc2\x9b" "31m");
  auto piped = read(5);
  ASSERT_TRUE(piped);
  // Without the terminal setting the text must come through byte for byte.
  EXPECT_EQ(*piped, "[22:13:20] @eve\x1b[2J:fake.test: clear\x1b]0;title\x07 tab\there\x7f\xc2\x9b" "31m\n");
  auto shown = read(5, true);
  ASSERT_TRUE(shown);
  // One mark stands for each control character: one in the sender, four in the body. The printable
  // rest of an escape sequence stays visible, and so does the tab.
  EXPECT_EQ(*shown, "[22:13:20] @eve\uFFFD[2J:fake.test: clear\uFFFD]0;title\uFFFD tab\there\uFFFD\uFFFD31m\n");
}

// Missing and null both count as an empty list, while a value of the wrong kind fails at whichever
// level it appears: top, chunk, event or field.
TEST(RoomMessagesDecoding, AnswersThatAreNotTheExpectedShapeFail) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"chunk":[]})", true},
      {R"({})", true},
      {R"({"chunk":null})", true},
      {"not json", false},
      {R"([])", false},
      {R"({"chunk":{}})", false},
      {R"({"chunk":[1]})", false},
      {R"({"chunk":[{"sender":5}]})", false},
      {R"({"chunk":[{"origin_server_ts":"soon"}]})", false},
      {R"({"chunk":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_room_messages(c.body).has_value(), c.ok) << c.body;
  // The kind is named as every other decoder names it.
  EXPECT_EQ(parse_room_messages(R"({"chunk":true})").error().message(),
            "json: cannot unmarshal bool into Go struct field matrixMessagesResponse.chunk of type "
            "[]matrixMessageEvent");
}

// Carriage return and backspace are replaced although they are common, since they move the cursor
// back over text already shown. Newline and tab pass.
TEST(RoomMessagesDecoding, TerminalSafeKeepsPrintableText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, ünïcödé ✓", "plain text, ünïcödé ✓"},
      {"a\nb\tc", "a\nb\tc"},
      {"\r\b\x1b", "\uFFFD\uFFFD\uFFFD"},
      {"\xc2\x85", "\uFFFD"},     // NEL, a C1 control
      {"\xc2\xa0", "\xc2\xa0"},   // no-break space stays
      {"\xff", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvo
