#include "dispatcher/permissions.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/forgejo.hpp"
#include "fakes/prism.hpp"
#include "support/dispatcher_harness.hpp"

namespace tolvo {
namespace {

using fakes::PermissionAnswer;
using test_support::forgejo_token;
using test_support::Harness;
using test_support::HarnessOptions;
using ::testing::HasSubstr;

// A /claude request from a user whose permission Forgejo answers with each
// entry of the table: only write, admin and owner start work; everything
// else ends with no dispatch, no comment and one log line naming the user and
// the repository.
TEST(CommenterPermission, OnlyWritersStartWork) {
  const std::string who = R"(user "bob" on repo "o/r": )";
  const struct {
    const char* name;
    PermissionAnswer answer;
    bool dispatched;
    std::string log;  // the line logged for a refusal
  } cases[] = {
      {"write", PermissionAnswer::level("write"), true, ""},
      {"admin", PermissionAnswer::level("admin"), true, ""},
      {"owner", PermissionAnswer::level("owner"), true, ""},
      {"read", PermissionAnswer::level("read"), false,
       "dispatcher: ignoring /claude from " + who + "permission \"read\", write, admin or owner needed"},
      {"none", PermissionAnswer::level("none"), false,
       "dispatcher: ignoring /claude from " + who + "permission \"none\", write, admin or owner needed"},
      {"unknown user", PermissionAnswer::error(404), false,
       "dispatcher: ignoring /claude from " + who + "Forgejo knows no such user or repository"},
      {"server error", PermissionAnswer::error(500), false,
       "dispatcher: refusing /claude from " + who +
           "permission check failed: Forgejo returned HTTP 500: "
           R"({"message":"internal error","url":"/api/swagger"})"},
      {"no answer", PermissionAnswer::hanging(), false,
       "dispatcher: refusing /claude from " + who + "permission check failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.permission_timeout = std::chrono::milliseconds(300);
    Harness h(options);
    h.forgejo.set_permission("o/r", "bob", c.answer);
    ASSERT_EQ(h.comment("o/r", 7, "/claude fix the tests", "bob").status, 200);

    auto checks = h.forgejo.permission_checks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].path, "/api/v1/repos/o/r/collaborators/bob/permission");
    EXPECT_EQ(checks[0].token, forgejo_token);
    if (c.dispatched) {
      EXPECT_TRUE(h.busy_on("o/r", 7));
      EXPECT_EQ(h.forgejo.comments().size(), 1u);
      EXPECT_EQ(h.logs.count("/claude from"), 0);
      continue;
    }
    EXPECT_FALSE(h.busy_on("o/r", 7));
    EXPECT_TRUE(h.forgejo.comments().empty());
    for (auto& fake : h.fakes) EXPECT_TRUE(fake->messages().empty());
    EXPECT_TRUE(h.dispatcher->queue_snapshot().empty());
    EXPECT_FALSE(h.state_text());
    ASSERT_EQ(h.logs.lines().size(), 1u) << h.logs.joined();
    EXPECT_THAT(h.logs.lines()[0], ::testing::StartsWith(c.log));
    EXPECT_EQ(h.logs.count(forgejo_token), 0);
  }
}

// Stops and follow-ups are commands too: a reader can neither stop nor
// redirect the writer's work, while a pull request that closes still stops it
// without asking anyone.
TEST(CommenterPermission, StopsAndFollowUpsNeedWriteTooButClosedPullRequestsDoNot) {
  Harness h;
  h.forgejo.set_permission("o/r", "reader", PermissionAnswer::level("read"));
  ASSERT_EQ(h.comment("o/r", 3, "/claude fix it").status, 200);
  const auto slot = h.busy_on("o/r", 3);
  ASSERT_TRUE(slot);

  ASSERT_EQ(h.comment("o/r", 3, "/claude stop", "reader").status, 200);
  ASSERT_EQ(h.comment("o/r", 3, "/claude do something else", "reader").status, 200);
  EXPECT_EQ(h.busy_on("o/r", 3), slot);
  EXPECT_EQ(h.fake(*slot).messages().size(), 1u);
  EXPECT_EQ(h.forgejo.comments().size(), 1u);  // the first acknowledgement only
  EXPECT_EQ(h.logs.count(R"(ignoring /claude from user "reader" on repo "o/r")"), 2);

  const auto checks_before = h.forgejo.permission_checks().size();
  ASSERT_EQ(h.close_pr("o/r", 3).status, 200);
  EXPECT_FALSE(h.busy_on("o/r", 3));
  EXPECT_EQ(h.fake(*slot).parsed_messages().back()["event"], "stop");
  EXPECT_EQ(h.forgejo.permission_checks().size(), checks_before);
}

// --allow-any-commenter: nobody is asked and anyone's command counts.
TEST(CommenterPermission, AnyCommenterWhenTheCheckIsOff) {
  HarnessOptions options;
  options.check_permissions = false;
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 4, "/claude go", "stranger").status, 200);
  EXPECT_TRUE(h.busy_on("o/r", 4));
  EXPECT_TRUE(h.forgejo.permission_checks().empty());
}

// Answers are kept per (repository, user) until they expire; a failure is
// not kept, so Forgejo is asked again at the next comment.
TEST(CommenterPermission, CachesAnswersPerRepositoryAndUserButNotFailures) {
  fakes::FakeForgejo forgejo({"o/r", "o/other"});
  forgejo.set_permission("o/r", "alice", PermissionAnswer::level("write"));
  forgejo.set_permission("o/other", "alice", PermissionAnswer::level("read"));
  forgejo.set_permission("o/r", "flaky", PermissionAnswer::error(500));
  CommenterPermissions permissions(forgejo.url(), "tok", std::make_shared<const HttpClient>(),
                                   std::chrono::minutes(3));
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  permissions.now = [&] { return clock; };
  const auto verdict = [&](const std::string& repo, const std::string& user) {
    auto got = permissions.check(repo, user);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(CommenterPermissions::Verdict{});
  };

  auto first = verdict("o/r", "alice");
  EXPECT_TRUE(first.allowed);
  EXPECT_FALSE(first.cached);
  auto again = verdict("o/r", "alice");
  EXPECT_TRUE(again.allowed);
  EXPECT_TRUE(again.cached);
  auto elsewhere = verdict("o/other", "alice");
  EXPECT_FALSE(elsewhere.allowed);
  EXPECT_FALSE(elsewhere.cached);
  EXPECT_EQ(elsewhere.permission, "read");
  EXPECT_TRUE(verdict("o/other", "alice").cached);  // refusals are kept too
  EXPECT_EQ(forgejo.permission_checks().size(), 2u);

  // Write taken away: seen once the answer has expired.
  forgejo.set_permission("o/r", "alice", PermissionAnswer::level("read"));
  clock += std::chrono::minutes(2);
  EXPECT_TRUE(verdict("o/r", "alice").allowed);
  clock += std::chrono::minutes(2);
  auto expired = verdict("o/r", "alice");
  EXPECT_FALSE(expired.allowed);
  EXPECT_FALSE(expired.cached);
  EXPECT_EQ(forgejo.permission_checks().size(), 3u);

  EXPECT_FALSE(permissions.check("o/r", "flaky"));
  forgejo.set_permission("o/r", "flaky", PermissionAnswer::level("admin"));
  EXPECT_TRUE(verdict("o/r", "flaky").allowed);
  EXPECT_EQ(forgejo.permission_checks().size(), 5u);
}

// Names from the event are escaped one path segment each, so that they
// cannot point the request, with its token, at another endpoint; events that
// name no user or no owner/name repository are refused without a request.
TEST(CommenterPermission, NamesFromTheEventStayInTheirSegments) {
  fakes::FakeForgejo forgejo({"o/r"});
  forgejo.set_permission("o/r", "../../admin/users?x=1#", PermissionAnswer::level("write"));
  forgejo.set_permission("o/r/x", "u", PermissionAnswer::level("write"));
  CommenterPermissions permissions(forgejo.url(), "tok", std::make_shared<const HttpClient>());

  auto odd = permissions.ask("o/r", "../../admin/users?x=1#");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(*odd, "write");
  auto nested = permissions.ask("o/r/x", "u");  // the name is "r/x", one segment
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(*nested, "write");
  auto checks = forgejo.permission_checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].path, "/api/v1/repos/o/r/collaborators/..%2F..%2Fadmin%2Fusers%3Fx=1%23/permission");
  EXPECT_EQ(checks[1].path, "/api/v1/repos/o/r%2Fx/collaborators/u/permission");

  for (const auto& [repo, user] : std::vector<std::pair<std::string, std::string>>{
           {"o/r", ""}, {"noslash", "u"}, {"/r", "u"}, {"o/", "u"}, {"", "u"}}) {
    auto refused = permissions.check(repo, user);
    EXPECT_FALSE(refused) << repo << " " << user;
  }
  EXPECT_EQ(forgejo.permission_checks().size(), 2u);
}

// The permission request, checked against the public Forgejo contract by its
// validating mock: a request that does not fit would be answered 422.
TEST(CommenterPermission, RequestValidatesAgainstTheForgejoContract) {
  fakes::PrismMock prism("forgejo-api-v1.openapi.json");
  TOLVO_REQUIRE_PRISM(prism);
  CommenterPermissions permissions(prism.url(), "contract-token",
                                   std::make_shared<const HttpClient>(std::chrono::seconds(30)));
  auto answer = permissions.ask("quarnell/tolvo", "alice");
  ASSERT_TRUE(answer) << answer.error().message() << "\nprism:\n" << prism.log();
  EXPECT_FALSE(answer->empty());
}

}  // namespace
}  // namespace tolvo
