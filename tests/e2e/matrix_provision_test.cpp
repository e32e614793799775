// `tolvo matrix provision` as a user runs it, with mas-cli played by the
// kubectl stand-in.
#include <filesystem>
#include <fstream>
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

const std::string mas_deployment = "deployment/matrix-matrix-authentication-service";

// The display name and the user are single elements, so "Claude (scratch)" has to arrive unsplit.
// The user comes last, as a bare word after the flags.
Argv register_call(const std::string& ns, const std::string& display, const std::string& user) {
  return {"exec", "-n", ns, mas_deployment, "--", "mas-cli", "manage", "register-user", "--yes", "--no-admin",
          "--display-name", display, user};
}
// Expected lists pair this with a register_call for the same namespace and user, in that order.
Argv token_call(const std::string& ns, const std::string& user) {
  return {"exec", "-n", ns, mas_deployment, "--", "mas-cli", "manage", "issue-compatibility-token", user};
}

// A failure as the entry point reports it: the text on the "Error:" line and
// once more at the end, nothing on standard output.
void expect_failure(const e2e::Outcome& outcome, const std::string& message) {
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  // Both checks include the line break that ends the message, so extra text after it fails the
  // test.
  EXPECT_THAT(outcome.err, HasSubstr("Error: " + message + "\n"));
  // The leading line break makes the repeated message begin on a line of its own. A message may
  // itself span several lines or end in a line break.
  EXPECT_TRUE(outcome.err.ends_with("\n" + message + "\n")) << outcome.err;
}

class MatrixProvisionTest : public testing::Test {
 protected:
  // The credentials path is set on every run, including those without --save, so a run works on
  // the file in home_ and not on the one of the user who runs the tests.
  e2e::Outcome provision(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"matrix", "provision"});
    env.push_back("TOLVO_CREDENTIALS_PATH=" + credentials_.string());
    return fakes::run_with(kubectl_, TOLVO_BINARY, std::move(args), std::move(env));
  }
  void write_credentials(const std::string& text) {
    fs::create_directories(credentials_.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // permissions change and before the program reads the file.
    std::ofstream(credentials_, std::ios::binary) << text;
    fs::permissions(credentials_, fs::perms::owner_read | fs::perms::owner_write);  // as the store writes it
  }

  fakes::KubectlStandIn kubectl_{TOLVO_SOURCE_DIR "/tests/fakes/bin"};
  e2e::TempDir home_{"matrix-provision"};
  // Built from home_, so it must stay declared after it: members are initialised in declaration
  // order. The file itself does not exist until write_credentials or --save creates it.
  fs::path credentials_ = home_.path() / "config" / "credentials.json";
};

TEST_F(MatrixProvisionTest, SlotsWithOperatorTableAndSave) {
  // This account exists beforehand, so its row says "no" under CREATED, yet it still gets a new
  // token.
  kubectl_.add_mas_user("claude-kez-2");
  write_credentials(R"({"tolvo-slot-1": {"forgejo_token": "f1", "forgejo_username": "claude-kez-1"}})");

  // With an operator, tolvo-slot-1 becomes claude-kez-1, shown as "Claude KEZ-1", while a name
  // without that prefix is kept whole: scratch becomes claude-kez-scratch, shown as "Claude
  // (scratch)".
  auto outcome = provision({"--operator", "kez", "--slot", "tolvo-slot-1", "--slot", "tolvo-slot-2",
                            "--slot", "scratch", "--homeserver", "chat.example.org", "--save"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The first two columns are padded to 20 characters and followed by a space: tolvo-slot-1 has 12
  // characters, so 9 spaces come after it. The number ending each token counts up over the run, 1
  // to 3.
  EXPECT_EQ(outcome.out,
            "SLOT                 USERNAME             CREATED  MXID                                          TOKEN\n" +
                std::string(120, '-') + "\n" +
                "tolvo-slot-1         claude-kez-1         yes      @claude-kez-1:chat.example.org                "
                "mct_claude_kez_1_1\n"
                "tolvo-slot-2         claude-kez-2         no       @claude-kez-2:chat.example.org                "
                "mct_claude_kez_2_2\n"
                "scratch              claude-kez-scratch   yes      @claude-kez-scratch:chat.example.org          "
                "mct_claude_kez_scratch_3\n");

  // Accounts follow the order of the --slot flags. The existing claude-kez-2 gets the same
  // register call as the others, with no separate lookup before it.
  const std::vector<Argv> expected = {
      register_call("matrix", "Claude KEZ-1", "claude-kez-1"),    token_call("matrix", "claude-kez-1"),
      register_call("matrix", "Claude KEZ-2", "claude-kez-2"),    token_call("matrix", "claude-kez-2"),
      register_call("matrix", "Claude (scratch)", "claude-kez-scratch"), token_call("matrix", "claude-kez-scratch"),
  };
  EXPECT_EQ(kubectl_.calls(), expected);

  // Forgejo fields of an existing entry stay; the file keeps its layout.
  EXPECT_EQ(e2e::slurp(credentials_),
            "{\n"
            "  \"scratch\": {\n"
            "    \"matrix_token\": \"mct_claude_kez_scratch_3\",\n"
            "    \"matrix_mxid\": \"@claude-kez-scratch:chat.example.org\"\n"
            "  },\n"
            "  \"tolvo-slot-1\": {\n"
            "    \"forgejo_token\": \"f1\",\n"
            "    \"forgejo_username\": \"claude-kez-1\",\n"
            "    \"matrix_token\": \"mct_claude_kez_1_1\",\n"
            "    \"matrix_mxid\": \"@claude-kez-1:chat.example.org\"\n"
            "  },\n"
            "  \"tolvo-slot-2\": {\n"
            "    \"matrix_token\": \"mct_claude_kez_2_2\",\n"
            "    \"matrix_mxid\": \"@claude-kez-2:chat.example.org\"\n"
            "  }\n"
            "}\n");
}

TEST_F(MatrixProvisionTest, DispatcherAloneAsJsonWithSchemeAndSlashStripped) {
  auto outcome = provision({"--dispatcher", "--operator", "kez", "--namespace", "chat", "--format", "json",
                            "--homeserver", "https://chat.example.org/"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // A single account is still wrapped in an array, and created is a JSON boolean where the table
  // prints yes or no.
  EXPECT_EQ(outcome.out,
            "[\n"
            "  {\n"
            "    \"slot\": \"tolvo-dispatcher\",\n"
            "    \"username\": \"claude-kez-dispatcher\",\n"
            "    \"mxid\": \"@claude-kez-dispatcher:chat.example.org\",\n"
            "    \"token\": \"mct_claude_kez_dispatcher_1\",\n"
            "    \"created\": true\n"
            "  }\n"
            "]\n");
  const std::vector<Argv> expected = {register_call("chat", "Claude KEZ Dispatcher", "claude-kez-dispatcher"),
                                      token_call("chat", "claude-kez-dispatcher")};
  EXPECT_EQ(kubectl_.calls(), expected);
  EXPECT_FALSE(fs::exists(credentials_));  // no --save
}

// Without an operator the user name is the slot name plus "-bot", and the display name puts the
// slot in brackets: a,b becomes a,b-bot and "Claude (a,b)".
TEST_F(MatrixProvisionTest, LegacyNamesAndAnyOtherFormatIsATable) {
  auto outcome = provision(
      {"--slot", "tolvo-slot-3", "--slot", "a,b", "--format", "yaml", "--homeserver", "http://hs.test"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("\ntolvo-slot-3         tolvo-slot-3-bot     yes      @tolvo-slot-3-bot:hs.test"));
  // A comma does not split a --slot value.
  const std::vector<Argv> expected = {register_call("matrix", "Claude (tolvo-slot-3)", "tolvo-slot-3-bot"),
                                      token_call("matrix", "tolvo-slot-3-bot"),
                                      register_call("matrix", "Claude (a,b)", "a,b-bot"),
                                      token_call("matrix", "a,b-bot")};
  EXPECT_EQ(kubectl_.calls(), expected);
}

// Refusals that come before anything runs in the cluster.
TEST_F(MatrixProvisionTest, RefusedBeforeAnyCall) {
  // In the third case --slot takes the following --admin as its value. The user name is passed to
  // mas-cli as a bare word, where one beginning with "-" could be taken for an option.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "at least one --slot or --dispatcher is required"},
      {{"--dispatcher", "--slot", "tolvo-slot-1"}, "--dispatcher requires --operator"},
      {{"--slot", "tolvo-slot-1", "--slot", "--admin"},
       "slot --admin: user name \"--admin-bot\" begins with \"-\"; choose a slot name or --operator that does not"},
      {{"--slot", "s", "--homeserver", "https://chat.example.org/_matrix"},
       "invalid --homeserver \"https://chat.example.org/_matrix\": want a domain such as example.org, without "
       "\"/\" or white space"},
      {{"--slot", "s", "--homeserver", "chat.example.org evil"},
       "invalid --homeserver \"chat.example.org evil\": want a domain such as example.org, without \"/\" or "
       "white space"},
  };
  for (const auto& c : cases) {
    // The checks sit in a helper shared by all cases, so a failure would point at the helper's
    // line; the trace adds the arguments that caused it.
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_failure(provision(c.args), c.message);
  }
  // One check covers the whole table, since all runs share kubectl_. It also shows that every slot
  // name is checked before the first registration: the --admin case begins with a valid slot, and
  // that one is not registered either.
  EXPECT_TRUE(kubectl_.calls().empty());
}

// The messages are built in layers: the slot or dispatcher, the step with its user name, the
// mas-cli command, then the exit status and the command's output. The line break ending that
// output is trimmed, so "pods is forbidden" is directly followed by the one that expect_failure
// adds.
TEST_F(MatrixProvisionTest, ClusterFailuresNameTheAccountAndHideTokens) {
  // kubectl refused outright.
  expect_failure(provision({"--slot", "tolvo-slot-1"},
                           {"FAKE_KUBECTL_FAIL_STATUS=1", "FAKE_KUBECTL_FAIL_STDERR=error: pods is forbidden\n"}),
                 "slot tolvo-slot-1: register \"tolvo-slot-1-bot\": register-user \"tolvo-slot-1-bot\": exit status "
                 "1\nerror: pods is forbidden");

  // No kubectl at all.
  expect_failure(provision({"--dispatcher", "--operator", "kez"}, {"PATH=/nonexistent"}),
                 "dispatcher: register \"claude-kez-dispatcher\": register-user \"claude-kez-dispatcher\": exec: "
                 "\"kubectl\": executable file not found in $PATH\n");  // no output: the text ends in the bare line break

  // Token issuing succeeds without a token in the output.
  auto no_token = provision({"--slot", "tolvo-slot-1"}, {"FAKE_MAS_NO_TOKEN=1"});
  // The second log line contains "mct-style", so finding "mct" alone is not enough: a token needs
  // the underscore. With no token found, the output is quoted in full.
  expect_failure(no_token,
                 "slot tolvo-slot-1: issue token for \"tolvo-slot-1-bot\": issue-compatibility-token "
                 "\"tolvo-slot-1-bot\": no mct_ token in output:\n"
                 "2026-12-15T20:00:00.000000Z  INFO mas_cli: Loading configuration\n"
                 "2026-12-15T20:00:00.050000Z  WARN mas_cli: no mct-style tokens revoked\n"
                 "2026-12-15T20:00:00.100000Z  INFO mas_cli::commands::manage: Compatibility token issued "
                 "compat_session.id=01JFAKE1");
}

// The failure is tied to calls that mention claude-kez-2, so the first slot goes through both of
// its steps. Only the token inside the failed command's output is masked; the one issued to the
// first slot has to stay readable.
TEST_F(MatrixProvisionTest, FailureOnSecondSlotShowsTheFirstOnStandardErrorAndHidesTheTokenInItsOutput) {
  auto outcome = provision(
      {"--operator", "kez", "--slot", "tolvo-slot-1", "--slot", "tolvo-slot-2", "--save"},
      {"FAKE_KUBECTL_FAIL_STATUS=3", "FAKE_KUBECTL_FAIL_MATCH=claude-kez-2",
       "FAKE_KUBECTL_FAIL_STDERR=issued mct_SeCrEt_42 then lost the session\n"});
  // The mask replaces the whole token, so "mct_SeCrEt_42" leaves no prefix or number behind. The
  // helper also requires empty standard output, which is why the partial table is looked for among
  // the errors.
  expect_failure(outcome,
                 "slot tolvo-slot-2: register \"claude-kez-2\": register-user \"claude-kez-2\": exit status 3\n"
                 "issued *** then lost the session");
  EXPECT_THAT(outcome.err, Not(HasSubstr("mct_SeCrEt")));
  // The first slot was provisioned and saved before the failure; its new token
  // is shown ahead of the error (the only copy without --save).
  EXPECT_THAT(outcome.err, ::testing::StartsWith("provisioned before the failure:\nSLOT "));
  EXPECT_THAT(outcome.err, HasSubstr("\ntolvo-slot-1         claude-kez-1         yes      @claude-kez-1:"));
  EXPECT_THAT(outcome.err, HasSubstr(" mct_claude_kez_1_1\n"));
  // The tab ends the name, so a longer one such as claude-kez-10 would not match.
  EXPECT_THAT(kubectl_.mas_users(), HasSubstr("claude-kez-1\t"));
  // Saving happens account by account; a single save at the end of the run would have lost this
  // entry.
  EXPECT_THAT(e2e::slurp(credentials_), HasSubstr("\"matrix_token\": \"mct_claude_kez_1_1\""));
}

TEST_F(MatrixProvisionTest, UnusableCredentialsFileWarnsAndGoesOn) {
  write_credentials("not json");
  auto outcome = provision({"--operator", "kez", "--slot", "tolvo-slot-1", "--dispatcher", "--save"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The user name has 21 characters, one more than its column, so it pushes the rest of the row to
  // the right with just one space between.
  EXPECT_THAT(outcome.out, HasSubstr("tolvo-dispatcher     claude-kez-dispatcher yes"));
  const std::string warning_start = "warning: could not save credentials for ";
  // A failed save costs a warning for each account but not the exit status; the tokens are still
  // printed in the table.
  EXPECT_THAT(outcome.err, HasSubstr(warning_start + "tolvo-slot-1: parsing " + credentials_.string() + ": "));
  EXPECT_THAT(outcome.err, HasSubstr(warning_start + "tolvo-dispatcher: parsing " + credentials_.string() + ": "));
  // The unparsable file is left as it was, not replaced by a new one holding just the new entries.
  EXPECT_EQ(e2e::slurp(credentials_), "not json");

  // A file that cannot be read at all (a directory stands in for it: this
  // suite may run as root, who reads any file).
  fs::remove(credentials_);
  // The path has to be free at this point: create_directories fails where a regular file already
  // has that name.
  fs::create_directories(credentials_);
  auto unreadable = provision({"--slot", "tolvo-slot-2", "--save"});
  ASSERT_EQ(unreadable.status, 0) << unreadable.err;
  EXPECT_THAT(unreadable.out, HasSubstr("tolvo-slot-2-bot"));
  // The reason after the slot name is left open, unlike the parse error above.
  EXPECT_THAT(unreadable.err, HasSubstr(warning_start + "tolvo-slot-2: "));
}

}  // namespace
}  // namespace tolvo
