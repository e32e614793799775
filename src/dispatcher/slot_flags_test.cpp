/*
 * Checks how slot flags are split, how tokens are matched to slots, and which source of a token
 * wins. The cases work on plain in-memory values and call the functions directly;
 * load_stored_slot_tokens, which reads the real credentials, is not called.
 */
#include "dispatcher/slot_flags.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(ParseSlotFlags, SplitsEachValueAtItsFirstEqualsSign) {
  // The third value shows that a comma does not separate slots: "a,b=c,d" is one slot named "a,b".
  auto slots = parseSlotFlags({"tolvo-slot-1=http://127.0.0.1:19999",
                               "b=http://127.0.0.1:20000/x?a=1&b=2", "a,b=c,d"});
  ASSERT_TRUE(slots) << slots.error().message();
  EXPECT_EQ(*slots, (std::vector<SlotConfig>{{"tolvo-slot-1", "http://127.0.0.1:19999", ""},
                                             {"b", "http://127.0.0.1:20000/x?a=1&b=2", ""},
                                             {"a,b", "c,d", ""}}));
  auto none = parseSlotFlags({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ParseSlotFlags, RejectsValuesWithoutBothSides) {
  // The valid value in front shows that one bad entry fails the whole list.
  for (const std::string value : {"slot-1", "=http://127.0.0.1:1", "slot-1=", "=", ""}) {
    auto slots = parseSlotFlags({"ok=http://127.0.0.1:1", value});
    ASSERT_FALSE(slots) << value;
    EXPECT_EQ(slots.error().message(), "invalid --slot \"" + value + "\": expected name=URL");
  }
}

TEST(ApplySlotTokens, SetsTokensByNameAndLaterValuesWin) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> tokens;  // of slots a, b, a (a given twice)
  };
  // With slots a, b, a, a token for a lands on index 2 and index 0 stays empty.
  const std::vector<Case> cases = {
      {{}, {"", "", ""}},
      {{"b=t1"}, {"", "t1", ""}},
      {{"b=t1", "b=t2"}, {"", "t2", ""}},
      {{"a=b=c"}, {"", "", "b=c"}},  // the later slot named a gets it
  };
  for (const Case& c : cases) {
    std::vector<SlotConfig> slots = {{"a", "u1", ""}, {"b", "u2", ""}, {"a", "u3", ""}};
    ASSERT_TRUE(applySlotTokens(slots, c.values)) << c.values.size();
    EXPECT_EQ((std::vector<std::string>{slots[0].Token, slots[1].Token, slots[2].Token}), c.tokens);
  }
}

// A value that fails names the flag and the slot, never the token itself.
TEST(ApplySlotTokens, ErrorsKeepTokensOut) {
  struct Case {
    std::string value;
    std::string message;
  };
  // The cases cover a token without a name, a name without a token, an empty name and an unknown
  // name. The last one shows that names are matched by exact case.
  const std::vector<Case> cases = {
      {"s3cr3t", "invalid --slot-token \"***\": expected name=token"},
      {"a=", "invalid --slot-token \"a=\": expected name=token"},
      {"=s3cr3t", "invalid --slot-token \"=***\": expected name=token"},
      {"c=s3cr3t", "--slot-token \"c=***\": no --slot named \"c\""},
      {"A=s3cr3t", "--slot-token \"A=***\": no --slot named \"A\""},
  };
  for (const Case& c : cases) {
    std::vector<SlotConfig> slots = {{"a", "u1", ""}};
    // The valid first value is accepted, so the error has to come from the second one.
    auto applied = applySlotTokens(slots, {"a=first", c.value});
    ASSERT_FALSE(applied) << c.value;
    EXPECT_EQ(applied.error().message(), c.message);
  }
}

// A flag's token wins over the stored one; stored entries without a Forgejo
// token, or for other names, give nothing.
TEST(ApplyStoredSlotTokens, FillsOnlySlotsWithoutAToken) {
  CredentialsMap stored;
  stored["a"].ForgejoToken = "stored-a";
  stored["b"].ForgejoToken = "stored-b";
  stored["c"].MatrixToken = "chat-only";
  stored["tolvo-dispatcher"].ForgejoToken = "not-a-slot";
  // Slot a has a stored token, b has one from a flag, c has an entry with only a Matrix token, and
  // d has no entry. The second a is filled as well, though the returned list names a once.
  std::vector<SlotConfig> slots = {
      {"a", "u1", ""}, {"b", "u2", "flag-b"}, {"c", "u3", ""}, {"d", "u4", ""}, {"a", "u5", ""}};
  EXPECT_EQ(apply_stored_slot_tokens(slots, stored), (std::vector<std::string>{"a"}));
  std::vector<std::string> tokens;
  for (const auto& slot : slots) tokens.push_back(slot.Token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"stored-a", "flag-b", "", "", "stored-a"}));
}

}  // namespace
}  // namespace tolvo
