/*
 * Tests which allow-list values parse, which senders are then admitted, and how the list is
 * described. The decision cases run from one table against a fixed own account, each with a
 * freshly parsed list.
 */
#include "matrix/allow_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tolvo {
namespace {

TEST(MatrixAllowList, ValuesAreUsersOrServers) {
  // The first element spells out its type so that the braced lists after it can be converted to
  // the same vector type.
  for (const std::vector<std::string>& good :
       {std::vector<std::string>{}, {"@alice:example.org"}, {":example.org"}, {":example.org:8448"},
        {"@a:b", ":c", "@d:[::1]:8448"}}) {
    EXPECT_TRUE(MatrixAllowList::parse(good)) << testing::PrintToString(good);
  }
  for (const std::string bad : {"", ":", "@", "@:x", "@alice", "@alice:", "alice:example.org",
                                "example.org", " :example.org", "@al ice:x", "@a:x\n"}) {
    // The valid entry in front shows that one bad value fails the whole parse, and that the
    // message names the bad one.
    auto parsed = MatrixAllowList::parse({"@ok:fine", bad});
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(),
              "invalid --matrix-allow " + quote(bad) + ": expected @user:server or :server");
  }
}

TEST(MatrixAllowList, DecidesBySenderAndOwnServer) {
  const std::string own = "@dispatcher:home.test";
  // Each row gives the flag values, a sender and the expected decision. The default rows include
  // senders whose server merely starts or ends with the own server's name: servers are compared
  // whole, and the split is at the first colon, so @mallory:evil.test:home.test belongs to
  // evil.test:home.test. The later rows show that a server entry covers neither subdomains nor the
  // same host without its port.
  const struct {
    std::vector<std::string> values;
    const char* sender;
    bool allowed;
  } cases[] = {
      // No values: the dispatcher account's own server.
      {{}, "@alice:home.test", true},
      {{}, "@alice:HOME.test", true},
      {{}, "@mallory:evil.test", false},
      {{}, "@mallory:home.test.evil.test", false},
      {{}, "@mallory:evil.test:home.test", false},
      {{}, "", false},
      {{}, "home.test", false},
      {{}, "@:home.test", false},
      // Values replace the default.
      {{"@mallory:evil.test"}, "@mallory:evil.test", true},
      {{"@mallory:evil.test"}, "@mallory:Evil.Test", true},
      {{"@mallory:evil.test"}, "@Mallory:evil.test", false},
      {{"@mallory:evil.test"}, "@eve:evil.test", false},
      {{"@mallory:evil.test"}, "@alice:home.test", false},
      {{":evil.test"}, "@eve:evil.test", true},
      {{":evil.test"}, "@eve:sub.evil.test", false},
      {{":evil.test", ":home.test"}, "@alice:home.test", true},
      {{":example.org:8448"}, "@a:example.org:8448", true},
      {{":example.org:8448"}, "@a:example.org", false},
  };
  for (const auto& c : cases) {
    auto list = MatrixAllowList::parse(c.values);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->allows(c.sender, own), c.allowed)
        << testing::PrintToString(c.values) << " " << c.sender;
  }
  // An account whose own ID names no server allows nobody by default.
  auto none = MatrixAllowList::parse({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->allows("@alice:home.test", ""));
  EXPECT_FALSE(none->allows("@alice:home.test", "dispatcher"));
  EXPECT_EQ(none->describe("dispatcher"), "nobody (the account's own user ID names no server)");
  EXPECT_EQ(none->describe(own), "users of :home.test");
  // The input mixes order and case on purpose: the user comes out first and :B.test in lower case.
  auto named = MatrixAllowList::parse({":B.test", "@z:a.test", ":c.test"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->describe(own), "@z:a.test, :b.test, :c.test");
}

}  // namespace
}  // namespace tolvo
