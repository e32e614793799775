// `tolvo keycloak add-user` as a user runs it: the kubectl stand-in runs the
// remote script with the real bash, and a recording kcadm.sh shows what each
// value became on the far side.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kubectl_stand_in.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using Argv = fakes::KubectlStandIn::Argv;
using ::testing::HasSubstr;
using ::testing::Not;

const Argv login_call = {"config",   "credentials", "--config", "/tmp/kcadm.config", "--server",
                         "http://localhost:8080", "--realm", "master", "--user", "keycloak",
                         "--password", "stand-in-admin-password"};

// Each "-s" and its setting are separate elements, so a value that was split or altered on the way
// breaks the comparison. The email serves as the user name too, and an empty name still yields a
// "firstName=" element.
Argv create_call(const std::string& realm, const std::string& email, const std::string& first,
                 const std::string& last) {
  return {"create", "users", "--config", "/tmp/kcadm.config", "-r", realm, "-s", "email=" + email,
          "-s", "username=" + email, "-s", "enabled=true", "-s", "emailVerified=true",
          "-s", "firstName=" + first, "-s", "lastName=" + last};
}

class KeycloakAddUserTest : public testing::Test {
 protected:
  // Puts the two command words in front, so callers pass flags alone. The password set here must
  // equal the last element of login_call.
  e2e::Outcome add_user(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"keycloak", "add-user"});
    env.push_back("FAKE_KEYCLOAK_ADMIN_PASSWORD=stand-in-admin-password");
    return fakes::run_with(kubectl_, TOLVO_BINARY, std::move(args), std::move(env));
  }

  fakes::KubectlStandIn kubectl_{TOLVO_SOURCE_DIR "/tests/fakes/bin"};
};

// Each value targets a different quoting slip: a single quote with $(...), backticks with double
// quotes and a final backslash, a line break with a comment sign, and a quote that closes early
// before &&.
TEST_F(KeycloakAddUserTest, EveryValueArrivesAsOneUnchangedArgument) {
  // Every hostile value holds a touch of this path, so the file appears if a shell runs one of
  // them.
  const fs::path marker = kubectl_.state_dir() / "injected";
  const std::string m = marker.string();
  const std::string email = "o'neil $(touch " + m + ")@example.org";
  const std::string first = "Ann `touch " + m + "` ${HOME} \"q\" \\";
  const std::string last = "two\nlines; touch " + m + " #";
  const std::string realm = "my realm' && touch " + m + " '";

  // The stray words at the end are accepted and show up in no recorded call.
  auto outcome = add_user({"--email", email, "--first-name", first, "--last-name", last, "--realm", realm,
                           "extra", "words"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(marker)) << "a value ran as a command";

  const std::vector<Argv> expected = {login_call, create_call(realm, email, first, last)};
  EXPECT_EQ(kubectl_.kcadm_calls(), expected);

  // kcadm.sh's own lines come first (its output is ours), the success line last.
  EXPECT_EQ(outcome.out,
            "Logging into http://localhost:8080 as user keycloak of realm master\n"
            "Created new user with id '0f6c6c8e'\n"
            "user " + email + " created in realm " + realm + "\n");

  // The password is expanded in the pod: this side sends only the variable.
  const auto calls = kubectl_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Seven fixed words plus the whole remote script as a single argument, which is why the script
  // is at index 7.
  ASSERT_EQ(calls[0].size(), 8u);
  EXPECT_EQ(Argv(calls[0].begin(), calls[0].begin() + 7),
            (Argv{"-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c"}));
  // The && matters as much as the quotes: without it the create step would run after a failed
  // login.
  EXPECT_THAT(calls[0][7], HasSubstr("--password \"$KEYCLOAK_ADMIN_PASSWORD\" && "));
  EXPECT_THAT(calls[0][7], Not(HasSubstr("stand-in-admin-password")));
  EXPECT_EQ(e2e::slurp(kubectl_.state_dir() / "keycloak-stdin"), "/dev/null\n");
}

TEST_F(KeycloakAddUserTest, EmptyNamesAndAnotherWorkload) {
  auto outcome = add_user({"--email", "jane@example.org", "--workload", "pod/keycloak-0", "--namespace", "idp"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<Argv> expected = {login_call, create_call("kube", "jane@example.org", "", "")};
  EXPECT_EQ(kubectl_.kcadm_calls(), expected);
  ASSERT_EQ(kubectl_.calls().size(), 1u);
  EXPECT_EQ(kubectl_.calls()[0][1], "idp");
  EXPECT_EQ(kubectl_.calls()[0][3], "pod/keycloak-0");
  // The empty quotes are bash syntax for nothing; kcadm.sh receives plain "firstName=" and
  // "lastName=", as create_call builds them.
  EXPECT_THAT(kubectl_.calls()[0][7], HasSubstr(" -s firstName='' -s lastName=''"));
  EXPECT_TRUE(outcome.out.ends_with("user jane@example.org created in realm kube\n"));
}

TEST_F(KeycloakAddUserTest, FailuresPrintNoSuccessLine) {
  // A refused login stops before the user is created.
  auto refused = add_user({"--email", "jane@example.org"}, {"FAKE_KCADM_REFUSE_LOGIN=1"});
  EXPECT_EQ(refused.status, 1);
  // Standard output is not required to be empty here, because kcadm.sh's own lines pass through to
  // it.
  EXPECT_THAT(refused.out, Not(HasSubstr("created in realm")));
  EXPECT_THAT(refused.err, HasSubstr("Invalid user credentials [invalid_grant]\n"));
  EXPECT_TRUE(refused.err.ends_with("\nkubectl exec failed: exit status 1\n")) << refused.err;
  // The one call is the login; a create would have been the second.
  EXPECT_EQ(kubectl_.kcadm_calls().size(), 1u);

  auto forbidden = add_user({"--email", "jane@example.org"},
                            {"FAKE_KUBECTL_FAIL_STATUS=1", "FAKE_KUBECTL_FAIL_STDERR=Error from server (Forbidden)\n"});
  EXPECT_EQ(forbidden.status, 1);
  EXPECT_EQ(forbidden.out, "");
  EXPECT_THAT(forbidden.err, HasSubstr("Error from server (Forbidden)\n"));
  EXPECT_TRUE(forbidden.err.ends_with("\nkubectl exec failed: exit status 1\n"));

  auto missing = add_user({"--email", "jane@example.org"}, {"PATH=/nonexistent"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.ends_with(
      "\nkubectl exec failed: exec: \"kubectl\": executable file not found in $PATH\n"));

  // Earlier runs in this test have already been recorded, so the count is compared with itself
  // before and after: equal means the missing flag was caught before kubectl was started.
  const std::size_t calls_before = kubectl_.calls().size();
  auto no_email = add_user({"--first-name", "Jane"});
  EXPECT_EQ(no_email.status, 1);
  EXPECT_EQ(no_email.out, "");
  EXPECT_TRUE(no_email.err.ends_with("\n--email is required\n"));
  EXPECT_EQ(kubectl_.calls().size(), calls_before);
}

}  // namespace
}  // namespace tolvo
