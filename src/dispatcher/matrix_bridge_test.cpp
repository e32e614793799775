/*
 * Checks matrix_request on its own, with no dispatcher or Matrix server: first which texts count
 * as requests and what intent is left of them, then the whole event built from one of them.
 */
#include "dispatcher/matrix_bridge.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(MatrixRequest, OnlyBangClaudeMessagesBecomeRequests) {
  struct Case {
    std::string body;
    std::optional<std::string> intent;  // nullopt: ignored
  };
  // The prefix counts only at the start of the trimmed text, so "please !claude x" is ignored, and
  // "!clau" is too short to hold it.
  const std::vector<Case> cases = {
      {"!claude fix the tests", "fix the tests"},
      {"!CLAUDE   look at the build", "look at the build"},
      {"  \n\t!Claude look\n  ", "look"},
      {"!claude", "(no specific instructions)"},
      {"!claude   \t ", "(no specific instructions)"},
      {"!claudefix", "fix"},
      {"please !claude x", std::nullopt},
      {"claude x", std::nullopt},
      {"!clau", std::nullopt},
      {"", std::nullopt},
      {"/claude x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto event = matrix_request("!room:fake.test", "@alice:fake.test", c.body);
    // An ASSERT, so that *c.intent below is read only when both sides hold a value.
    ASSERT_EQ(event.has_value(), c.intent.has_value()) << c.body;
    if (event) {
      EXPECT_EQ(event->comment, *c.intent) << c.body;
    }
  }
}

TEST(MatrixRequest, BuildsAMatrixMessageEvent) {
  auto event = matrix_request("!room:fake.test", "@alice:fake.test", "!claude go");
  ASSERT_TRUE(event);
  wakeupEvent expected;
  expected.event = "matrix_message";
  expected.title = "Matrix message from @alice:fake.test";
  expected.user = "@alice:fake.test";
  expected.comment = "go";
  expected.matrix_room_id = "!room:fake.test";
  expected.matrix_source = true;
  // Compares whole events, so a field not set above must still have its default value.
  EXPECT_EQ(*event, expected);
}

}  // namespace
}  // namespace tolvo
