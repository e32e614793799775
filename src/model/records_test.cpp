#include "model/records.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(WakeupEvent, WritesFieldsInOrderLeavingOutZeroValues) {
  EXPECT_EQ(encode(to_json(wakeupEvent{.event = "stop", .repo = ""})), R"({"event":"stop","repo":""})");

  const wakeupEvent full{"issue_comment", "o/r", 12, "T <1>", "alice", "/claude go", "main",
                         "success", "!room:x", true};
  EXPECT_EQ(encode(to_json(full)),
            R"({"event":"issue_comment","repo":"o/r","issue":12,"title":"T \u003c1\u003e",)"
            R"("user":"alice","comment":"/claude go","branch":"main","status":"success",)"
            R"("matrix_room_id":"!room:x","matrix_source":true})");
  auto back = wakeup_event_from_json(to_json(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(WakeupEvent, ReadsLeniently) {
  auto event = decode_wakeup_event(
      R"({"EVENT":"dispatch","Repo":"o/r","issue":7,"intent":"fix it","forgejo_token":"t",)"
      R"("title":null,"matrix_SOURCE":true,"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(*event, (wakeupEvent{.event = "dispatch", .repo = "o/r", .issue = 7, .matrix_source = true}));

  // An exact key wins over a case-insensitive one.
  auto exact = decode_wakeup_event(R"({"Event":"a","event":"b"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->event, "b");

  auto empty = decode_wakeup_event("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, wakeupEvent{});
}

TEST(WakeupEvent, RejectsWrongShapesAndTypes) {
  const char* const bodies[] = {
      R"({"event":"stop","issue":"7"})",
      R"({"event":5})",
      R"({"matrix_source":"true"})",
      R"({"event":true})",
      R"({"issue":1.5})",
      R"(["event"])",
      R"("stop")",
      "",
      "plain text",
      R"({"event":"stop"} trailing)",
      "null",
  };
  for (const char* body : bodies) EXPECT_FALSE(decode_wakeup_event(body)) << body;
}

TEST(AgentRegistration, WritesAndReads) {
  EXPECT_EQ(encode(to_json(agentRegistration{.repo = "o/r", .url = "http://h:1/wakeup"})),
            R"({"repo":"o/r","url":"http://h:1/wakeup"})");
  const agentRegistration full{"o/r", 5, "feat/x", "http://h:1/wakeup"};
  EXPECT_EQ(encode(to_json(full)),
            R"({"repo":"o/r","issue":5,"branch":"feat/x","url":"http://h:1/wakeup"})");
  auto back = decode_agent_registration(encode(to_json(full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  auto mixed = decode_agent_registration(R"({"REPO":"o/r","Url":"u","other":1})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (agentRegistration{.repo = "o/r", .url = "u"}));

  EXPECT_FALSE(decode_agent_registration(R"({"issue":"5"})"));
  EXPECT_FALSE(decode_agent_registration("[]"));
}

}  // namespace
}  // namespace tolvo
