// `tolvo forgejo provision` run as the built binary against the account
// stand-in behind a TLS front signed by a throw-away CA.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/forgejo_admin.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "support/canned_server.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

using e2e::Outcome;
using ::testing::HasSubstr;

// Fixture for the provisioning command: a fake account server, a TLS front that makes it reachable
// over https, and a temporary home for the credentials file. The fake lives as long as one test,
// so a second provision() in the same test meets the accounts the first one created.
class ForgejoProvision : public ::testing::Test {
 protected:
  // The order matters: the front needs the port of the running fake, and its certificate files
  // come from ca. This is also why front is a pointer filled in here and not a plain member.
  void SetUp() override {
    ASSERT_EQ(ca.error(), "");
    ASSERT_TRUE(forge.start());
    front = std::make_unique<fakes::TlsFront>(ca.cert_file(), ca.key_file(), forge.port());
    ASSERT_EQ(front->error(), "");
  }

  // Puts the shared flags first and the test's own words after them. An empty credentials argument
  // selects the file in the temporary home, so a run with --save writes there unless the test
  // names another file.
  Outcome provision(std::vector<std::string> words, const std::string& credentials = "") {
    std::vector<std::string> argv = {TOLVO_BINARY, "forgejo", "provision", "--host", front->host(),
                                     "--admin-token", "admin-token", "--email-domain", "bots.test"};
    argv.insert(argv.end(), words.begin(), words.end());
    // FORGEJO_TOKEN is dropped so that a token exported in the shell running the tests plays no
    // part; the admin token comes from the flag.
    return e2e::run({.argv = std::move(argv),
                     .env = {"SSL_CERT_FILE=" + ca.ca_file(), "HOME=" + home.path().string(),
                             "TOLVO_CREDENTIALS_PATH=" + (credentials.empty() ? credentials_file() : credentials)},
                     .env_drop = {"FORGEJO_TOKEN="}});
  }
  std::string credentials_file() const { return (home.path() / "credentials.json").string(); }

  fakes::TestCa ca;
  fakes::FakeForgejoAdmin forge{"admin-token"};
  std::unique_ptr<fakes::TlsFront> front;
  e2e::TempDir home{"provision-home"};
};

// One slot needs a new account and the other finds an existing one. With --operator kez, the
// number at the end of the slot picks the login: tolvo-slot-1 becomes claude-kez-1.
TEST_F(ForgejoProvision, CreatesOrReusesAccountsAndPrintsJson) {
  forge.add_user("claude-kez-2");
  auto ran = provision({"--operator", "kez", "--slot", "tolvo-slot-1", "--slot", "tolvo-slot-2", "--repo",
                        "quarnell/tolvo", "--format", "json"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  auto printed = decode(ran.out);
  ASSERT_TRUE(printed) << ran.out;
  ASSERT_EQ(printed->size(), 2u);
  const auto& first = (*printed)[0];
  // The token differs from run to run, so it is copied from the output itself. The comparison
  // therefore pins the key names, their order and the other values, but says nothing about the
  // token.
  EXPECT_EQ(first.dump(), OrderedJson({{"Slot", "tolvo-slot-1"}, {"Username", "claude-kez-1"},
                                       {"Token", first["Token"]}, {"Created", true}}).dump());
  EXPECT_EQ((*printed)[1]["Created"], false);
  EXPECT_THAT(ran.out, HasSubstr("[\n  {\n    \"Slot\": \"tolvo-slot-1\",\n"));
  EXPECT_EQ(forge.collaborators("quarnell/tolvo"), (std::set<std::string>{"claude-kez-1", "claude-kez-2"}));
  EXPECT_EQ(forge.user("claude-kez-1")->email, "claude-kez-1@bots.test");

  // Passwords are 32 characters of [a-zA-Z0-9], fresh for every account, and
  // never shown.
  std::set<std::string> passwords;
  // The second account was added without going through the command, yet it must have such a
  // password too: reusing an account gives it a new one.
  for (const char* login : {"claude-kez-1", "claude-kez-2"}) {
    const std::string password = forge.user(login)->password;
    EXPECT_EQ(password.size(), 32u);
    EXPECT_EQ(password.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    EXPECT_EQ(ran.out.find(password), std::string::npos);
    passwords.insert(password);
  }
  // The set drops duplicates, so a size of two proves that the passwords differ.
  EXPECT_EQ(passwords.size(), 2u);

  // The token request signs in as the account; the others carry the admin token.
  for (const auto& request : forge.requests()) {
    const bool token_call = request.target.find("/tokens") != std::string::npos;
    // Works in both directions: token requests must use Basic, and other requests must not.
    EXPECT_EQ(request.header("Authorization").starts_with("Basic "), token_call) << request.target;
    if (!token_call) {
      EXPECT_EQ(request.header("Authorization"), "token admin-token") << request.target;
    }
  }
}

TEST_F(ForgejoProvision, TableAndShellFormats) {
  // Format names are case-sensitive: "JSON" is not taken as json and yields the table. Without
  // --operator the login is the slot name followed by "-bot".
  auto table = provision({"--slot", "tolvo-slot-3", "--format", "JSON"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, ::testing::StartsWith("SLOT                 USERNAME                       CREATED  TOKEN\n" +
                                               std::string(90, '-') + "\n"
                                               "tolvo-slot-3         tolvo-slot-3-bot               yes      "));
  // The account exists from the run above, and the command still issues a token for it.
  auto shell = provision({"--slot", "tolvo-slot-3", "--format", "shell"});
  ASSERT_EQ(shell.status, 0) << shell.err;
  EXPECT_THAT(shell.out, ::testing::MatchesRegex("--slot-token tolvo-slot-3=[0-9a-f]+\n"));
}

// The stored login differs from the wanted one only in case. It has to count as the same account,
// so the result is reported as not created.
TEST_F(ForgejoProvision, OneSearchFindsTheAccountWhateverItsCase) {
  forge.add_user("Claude-Kez-1");
  auto ran = provision({"--operator", "kez", "--slot", "tolvo-slot-1", "--format", "json"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("\"Created\": false"));
  EXPECT_EQ(forge.requests().front().target, "/api/v1/admin/users?limit=50&search=claude-kez-1");
}

TEST_F(ForgejoProvision, AFullSearchPageWithoutTheAccountIsAnErrorNotAMissingAccount) {
  // A server that ignores `search` fills the page with others; reading on page
  // after page could go on for ever where it ignores `page` too.
  for (int i = 0; i < 70; ++i) forge.add_user("person-" + std::to_string(i));
  // The account does exist, but it is added after 70 others and so is not on the page of 50 that
  // comes back. Treating it as missing would lead to an attempt to create it again.
  forge.add_user("claude-kez-1");
  forge.ignore_search(true);
  auto ran = provision({"--operator", "kez", "--slot", "tolvo-slot-1"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, HasSubstr("Error: checking user \"claude-kez-1\": 50 or more accounts match "
                                 "\"claude-kez-1\" and none is named so; cannot tell whether it exists\n"));
  ASSERT_EQ(forge.requests().size(), 1u);  // one search, nothing created or changed
}

TEST_F(ForgejoProvision, AnAnswerCutShortIsReadAsFarAsItCame) {
  // Every answer is the same list, 100 bytes short of its length: the search
  // reads it (no such account), and creating the account then meets it too.
  test_support::CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 102\r\n\r\n[]");
  fakes::TlsFront cut(ca.cert_file(), ca.key_file(), canned.port());
  ASSERT_EQ(cut.error(), "");
  // Called directly because provision() is tied to the fixture's own front, and this run has to
  // reach the canned server.
  auto ran = e2e::run({.argv = {TOLVO_BINARY, "forgejo", "provision", "--host", cut.host(), "--admin-token", "t",
                                "--slot", "s-1"},
                       .env = {"SSL_CERT_FILE=" + ca.ca_file(), "HOME=" + home.path().string()}});
  EXPECT_EQ(ran.status, 1);
  // The cut list is accepted by the search as "no such account". The same 200 answer to the create
  // request is a failure, so a success status alone does not count as a created user.
  EXPECT_THAT(ran.err, HasSubstr("Error: creating user \"s-1-bot\": create user \"s-1-bot\": HTTP 200: []\n"));
}

// Both slots end in 1, and with an operator only that number matters, so they share claude-kez-1.
// Each slot still gets a token and an output line of its own.
TEST_F(ForgejoProvision, TheSameAccountTwiceGetsTwoTokens) {
  auto ran = provision({"--operator", "kez", "--slot", "tolvo-slot-1", "--slot", "again-1", "--format", "shell"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, ::testing::MatchesRegex("--slot-token tolvo-slot-1=[0-9a-f]+\n--slot-token again-1=[0-9a-f]+\n"));
  EXPECT_EQ(forge.user("claude-kez-1")->token_names.size(), 2u);
}

// Slots are handled in the order given. The first is finished before the second is refused, and
// its token must be printed even though the status is 1.
TEST_F(ForgejoProvision, AFailureStillPrintsTheSlotsAlreadyDone) {
  forge.add_user("claude-kez-2", /*is_admin=*/true);
  auto ran = provision({"--operator", "kez", "--slot", "tolvo-slot-1", "--slot", "tolvo-slot-2", "--format", "shell"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.out, ::testing::MatchesRegex("--slot-token tolvo-slot-1=[0-9a-f]+\n"));
  EXPECT_THAT(ran.err, HasSubstr("Error: refusing to provision \"claude-kez-2\": the account is a Forgejo administrator"));
  EXPECT_EQ(forge.user("claude-kez-2")->password, "");  // untouched
}

// The status decides: 422 on a grant gives a warning and the run goes on to print its token, while
// 403 ends it with status 1.
TEST_F(ForgejoProvision, RefusedGrantsWarnOrFail) {
  forge.grant_answer("o/already", 422);
  forge.grant_answer("o/forbidden", 403);
  auto warned = provision({"--slot", "s-1", "--repo", "o/already", "--format", "shell"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_THAT(warned.err, HasSubstr("warning: granting \"s-1-bot\" access to o/already: HTTP 422: "));
  auto failed = provision({"--slot", "s-2", "--repo", "o/forbidden"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: granting \"s-2-bot\" access to o/forbidden: add collaborator \"s-2-bot\" "
                                    "to o/forbidden: HTTP 403: {\"message\":\"cannot add collaborator\""));
}

// The second row puts a valid repository before the bad one, which shows that the whole --repo
// list is checked before the first request is sent.
TEST_F(ForgejoProvision, BadInputFailsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{}, "at least one --slot is required"},
      {{"--slot", "s-1", "--repo", "a/b", "--repo", "quarnell"}, "--repo \"quarnell\" must be in owner/repo format"},
  };
  for (const auto& c : cases) {
    auto ran = provision(c.words);
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, HasSubstr("Error: " + c.message));
  }
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(ForgejoProvision, SaveWritesCredentialsOrWarnsAndGoesOn) {
  auto saved = provision({"--operator", "kez", "--slot", "tolvo-slot-1", "--save", "--format", "shell"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string file = e2e::slurp(credentials_file());
  EXPECT_THAT(file, HasSubstr("\"forgejo_username\": \"claude-kez-1\""));
  // The shell line is "--slot-token tolvo-slot-1=" plus the token, so the 40 characters after the
  // first "=" are the token. The credentials file must hold the same value that was printed.
  EXPECT_THAT(file, HasSubstr(saved.out.substr(saved.out.find('=') + 1, 40)));

  // A credentials file that does not parse is never overwritten: a warning per slot.
  const std::string broken = (home.path() / "broken.json").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the binary reads it.
  std::ofstream(broken) << "{not json";
  auto warned = provision({"--slot", "a-1", "--slot", "a-2", "--save", "--format", "shell"}, broken);
  EXPECT_EQ(warned.status, 0);
  EXPECT_THAT(warned.out, ::testing::MatchesRegex("--slot-token a-1=[0-9a-f]+\n--slot-token a-2=[0-9a-f]+\n"));
  EXPECT_THAT(warned.err, HasSubstr("warning: could not save credentials for a-1: "));
  EXPECT_THAT(warned.err, HasSubstr("warning: could not save credentials for a-2: "));
  EXPECT_EQ(e2e::slurp(broken), "{not json");

  // A file others can read is used, with one warning however often it is read.
  const std::string shared = (home.path() / "shared.json").string();
  std::ofstream(shared) << "{}";
  // Set explicitly, because the mode of a newly created file depends on the umask of the shell
  // running the tests.
  std::filesystem::permissions(shared, std::filesystem::perms(0644));
  auto exposed = provision({"--slot", "b-1", "--slot", "b-2", "--save", "--format", "shell"}, shared);
  EXPECT_EQ(exposed.status, 0);
  // Compares the whole of standard error, so a second warning for the second slot would fail the
  // test.
  EXPECT_EQ(exposed.err, "warning: credentials file " + shared + " is readable by group or others; run: chmod 600 " +
                             shared + "\n");
  // The warning does not stop the save: the last slot is in the file as well.
  EXPECT_THAT(e2e::slurp(shared), HasSubstr("\"b-2\""));
}

}  // namespace
}  // namespace tolvo
