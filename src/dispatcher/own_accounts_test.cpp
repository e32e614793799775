/*
 * Runs OwnAccounts against lookups that fail a set number of times before they answer, so that
 * each round has a known outcome and no server is needed. The tests follow an account from unknown
 * to known, check the reasons given meanwhile, and end a wait by a stop request.
 */
#include "dispatcher/own_accounts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvo {
namespace {

using Kind = OwnAccounts::Kind;

// A lookup that fails `failures` times, then answers `name`.
OwnAccounts::Lookup flaky(Kind kind, std::string what, std::string name, int failures,
                          std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>()) {
  // The lambda copies the shared pointer, not the counter, so all copies of the lookup that
  // OwnAccounts makes count together. With `failures` 1, the first call sees 0 and fails, the
  // second sees 1 and answers.
  return {kind, std::move(what), [=]() -> Result<std::string> {
            if ((*asked)++ < failures) return fail("connect: connection refused");
            return name;
          }};
}

TEST(OwnAccounts, NamesAndLookupsAnswerWithoutRegardToCase) {
  OwnAccounts own({{"slot-1-bot"}, {"@slot-1:example.org"}},
                  {flaky(Kind::forge_login, "the dispatcher's Forgejo token", "Tolvo-Bot", 0),
                   flaky(Kind::matrix_id, "the Matrix bot token", "@Bot:Example.org", 0)});
  EXPECT_TRUE(own.has_forge_login("Slot-1-Bot"));
  EXPECT_FALSE(own.has_forge_login("tolvo-bot"));  // not asked yet
  own.resolve();
  EXPECT_TRUE(own.all_known());
  EXPECT_TRUE(own.has_forge_login("tolvo-bot"));
  EXPECT_TRUE(own.has_matrix_id("@bot:example.org"));
  EXPECT_TRUE(own.has_matrix_id("@SLOT-1:example.org"));
  EXPECT_FALSE(own.has_forge_login("alice"));
  // A known forge login is no Matrix ID: the two kinds are kept in separate sets.
  EXPECT_FALSE(own.has_matrix_id("tolvo-bot"));
}

// A kind waits only for its own lookups: a Matrix server that is down does
// not hold up forge comments.
TEST(OwnAccounts, AnUnansweredLookupLeavesItsKindUnknownAndSaysWhy) {
  OwnAccounts own({}, {flaky(Kind::forge_login, "the dispatcher's Forgejo token", "tolvo-bot", 0),
                       flaky(Kind::matrix_id, "the Matrix bot token", "@bot:example.org", 1)});
  // Before the first round there is no error to add, so the reason ends at "yet".
  EXPECT_EQ(own.unknown(Kind::forge_login), "the account of the dispatcher's Forgejo token is not known yet");
  std::vector<std::string> rounds;
  own.on_round = [&](bool known, const std::string& why) { rounds.push_back(known ? "known" : why); };
  own.resolve();
  EXPECT_EQ(own.unknown(Kind::forge_login), std::nullopt);
  EXPECT_EQ(own.unknown(Kind::matrix_id),
            "the account of the Matrix bot token is not known yet: asking who the Matrix bot token belongs "
            "to: connect: connection refused");
  EXPECT_FALSE(own.all_known());
  own.resolve();
  EXPECT_TRUE(own.all_known());
  // Two rounds, two reports: the first gives the Matrix failure although the forge lookup
  // answered, the second reports success.
  EXPECT_EQ(rounds, (std::vector<std::string>{
                        "asking who the Matrix bot token belongs to: connect: connection refused", "known"}));
}

TEST(OwnAccounts, AskedAgainUntilKnownAndStopsWhenTold) {
  auto asked = std::make_shared<std::atomic<int>>();
  OwnAccounts own({}, {flaky(Kind::forge_login, "a token", "tolvo-bot", 3, asked)});
  // Uses up the first of the three failures, so the loop below starts with an error to report.
  own.resolve();
  std::vector<std::string> lines;
  own.resolve_until_known(std::stop_token{}, std::chrono::milliseconds(1), std::chrono::milliseconds(4),
                          [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(own.has_forge_login("tolvo-bot"));
  // One call came from resolve() above and three from the loop: after 1 ms and 2 ms the lookup
  // still fails, after 4 ms it answers. That makes three waiting lines and the closing one.
  EXPECT_EQ(asked->load(), 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "dispatcher: refusing /claude requests while the account of a token is not known yet: asking who a "
            "token belongs to: connect: connection refused; asking again in 1 ms");
  EXPECT_TRUE(lines[2].ends_with("asking again in 4 ms")) << lines[2];
  EXPECT_EQ(lines[3], "dispatcher: own accounts known");

  // A forge that never answers: the wait ends with the stop.
  OwnAccounts never({}, {flaky(Kind::forge_login, "a token", "", 1 << 30)});
  std::stop_source stop;
  std::thread asking([&] {
    // With pauses of an hour, join() can return soon only if the stop request wakes the wait. It
    // makes no difference whether the request comes before or during the wait, since a wait on a
    // token already stopped returns at once.
    never.resolve_until_known(stop.get_token(), std::chrono::hours(1), std::chrono::hours(1), [](std::string_view) {});
  });
  stop.request_stop();
  asking.join();
  EXPECT_FALSE(never.all_known());
}

}  // namespace
}  // namespace tolvo
