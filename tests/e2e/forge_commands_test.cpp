// comment, issue view and ci workflow, run as the built binary against the
// TLS Forgejo stand-in, trusted through SSL_CERT_FILE.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/forgejo_api.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "support/canned_server.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Outcome;

constexpr const char* token = "tok-e2e-secret";

// Fixture that runs the built binary as a child process against a fake Forgejo and then reads the
// fake's request log. GoogleTest builds a new fixture for every TEST_F, so each log starts empty.
// Within one test it grows with each run, which is why request counts and indexes below depend on
// the order of the tolvo() calls.
class ForgeCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(api_.error(), "");
    ASSERT_FALSE(home_.path().empty());
    // Runs that do not set in_checkout start here. No repository is initialised in this directory,
    // so the origin remote set up below is out of reach and a repository cannot be inferred from
    // it.
    fs::create_directories(home_.path() / "plain");
    checkout_ = home_.path() / "checkout";
    fs::create_directories(checkout_);
    for (std::vector<std::string> git : {std::vector<std::string>{"git", "init", "-q"},
                                         {"git", "remote", "add", "origin", "git@forge.example.invalid:quarnell/tolvo.git"}}) {
      const Outcome done = e2e::run(git, checkout_.string());
      ASSERT_EQ(done.status, 0) << done.err;
    }
  }

  // One invocation of the binary. The tests fill it by position, for example {{args}, {}, true}
  // for a run inside the checkout, so moving or inserting a field silently changes the meaning of
  // those rows.
  struct Run {
    std::vector<std::string> args;
    // Unset and empty are separate cases: BadInputFailsBeforeAnyRequest passes an empty string to
    // show that --stdin with nothing to read is refused.
    std::optional<std::string> input = std::nullopt;
    bool in_checkout = false;
    // When false, FORGEJO_TOKEN is left out of the environment altogether, not set to an empty
    // value.
    bool with_token = true;
    std::string token_value = token;
    std::vector<std::string> env = {};  // NAME=value
  };

  // The binary with a clean environment: HOME without any tea configuration,
  // the test CA as the only trust, a zone far from UTC.
  Outcome tolvo(const Run& r) {
    std::vector<std::string> argv = {TOLVO_BINARY};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // HOME is the temporary directory, so no tea configuration of the person running the tests is
    // picked up. Tokyo is nine hours ahead of UTC, so a timestamp converted to local time would
    // print a different hour, and often a different day, from the one
    // IssueViewPrintsTheIssueAndItsComments expects.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "TOLVO_CONFIG=", "HOME=" + home_.path().string(),
                                    "SSL_CERT_FILE=" + ca_.ca_file(), "TZ=Asia/Tokyo"};
    if (r.with_token) env.push_back("FORGEJO_TOKEN=" + r.token_value);
    env.insert(env.end(), r.env.begin(), r.env.end());
    return e2e::run({.argv = std::move(argv),
                     .cwd = r.in_checkout ? checkout_ : home_.path() / "plain",
                     .env = std::move(env),
                     .env_clear = true,
                     .input = r.input});
  }

  // A failure as the entry point prints it: the "Error:" line first and the
  // text alone on the last line, nothing on standard output.
  static void expect_failure(const Outcome& got, const std::string& message, const std::string& what) {
    EXPECT_EQ(got.status, 1) << what;
    EXPECT_EQ(got.out, "") << what;
    // The newline after the message makes this a comparison of the whole first line, so extra text
    // after the message fails too.
    EXPECT_TRUE(got.err.starts_with("Error: " + message + "\n")) << what << "\n" << got.err;
    // The newline in front requires the message on a line of its own. The "Error: " line cannot
    // satisfy this check, because there the message follows a space and not a line break.
    EXPECT_TRUE(got.err.ends_with("\n" + message + "\n")) << what << "\n" << got.err;
  }

  std::string host() const { return api_.host(); }

  // Members are built in the order they are declared, and api_ takes ca_ in its initialiser, so
  // ca_ has to stay above it.
  fakes::TestCa ca_;
  fakes::ForgejoApi api_{ca_};
  e2e::TempDir home_{"tolvo-forge-e2e"};
  fs::path checkout_;
};

// Covers where the repository comes from (positional argument, --repo, git remote, TOLVO_REPO) and
// where the body comes from, then checks the wire format of the requests sent.
TEST_F(ForgeCommandsTest, CommentPostsTheBodyAndPrintsTheId) {
  for (int n : {7, 8}) api_.add_issue("quarnell/tolvo", {.number = n, .title = "t"});
  struct Case {
    std::string name;
    Run run;
    std::int64_t issue;
    std::string body;
  };
  // Rows may be added at the end, but the first two must keep their places: the checks after the
  // loop read requests[0] and requests[1] as the results of these rows.
  const Case cases[] = {
      {"positional repo over --repo",
       {{"comment", "quarnell/tolvo", "7", "--repo", "other/repo", "--body", "short note", "--host", host()}},
       7, "short note"},
      {"repo from the git remote", {{"comment", "+8", "--body", "from git", "--host", host()}, {}, true}, 8,
       "from git"},
      // The git remote wins over the configured repository; outside a
      // checkout the configured one is used.
      {"git remote over the configuration",
       {{"comment", "8", "--body", "git wins", "--host", host()}, {}, true, true, token, {"TOLVO_REPO=other/repo"}}, 8,
       "git wins"},
      {"configured repository outside a checkout",
       {{"comment", "7", "--body", "configured", "--host", host()}, {}, false, true, token, {"TOLVO_REPO=quarnell/tolvo"}},
       7, "configured"},
      {"stdin keeps its newline",
       {{"comment", "--repo", "quarnell/tolvo", "7", "--stdin", "--host", host()}, "line 1\nline 2\n"},
       7, "line 1\nline 2\n"},
      {"empty --body with --stdin reads stdin",
       {{"comment", "quarnell/tolvo", "7", "--body", "", "--stdin", "--host", host()}, "piped"}, 7, "piped"},
  };
  std::int64_t id = 1000;
  for (const auto& c : cases) {
    auto got = tolvo(c.run);
    EXPECT_EQ(got, (Outcome{0, std::to_string(id++) + "\n", ""})) << c.name;
    auto posted = api_.comments("quarnell/tolvo", c.issue);
    // Fatal because back() on an empty vector is undefined behaviour. The newest comment on the
    // issue is the one this row has just posted.
    ASSERT_FALSE(posted.empty()) << c.name;
    EXPECT_EQ(posted.back().body, c.body) << c.name;
  }
  auto requests = api_.requests();
  // One request per row shows that posting a comment does no lookup first. The check is fatal
  // since the lines below index into the log.
  ASSERT_EQ(requests.size(), std::size(cases));
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/v1/repos/quarnell/tolvo/issues/7/comments");
  EXPECT_EQ(first.body, R"({"body":"short note"})");
  EXPECT_EQ(header_value(first.headers, "Authorization"), std::string("token ") + token);
  EXPECT_EQ(header_value(first.headers, "Content-Type"), "application/json");
  EXPECT_EQ(header_value(first.headers, "Accept"), "application/json");
  EXPECT_EQ(requests[1].target, "/api/v1/repos/quarnell/tolvo/issues/8/comments");
}

// Each row must be turned down by the binary itself. Several rows combine two faults to pin which
// check comes first: "issue view abc" complains about the repository before the number, and "ci
// workflow run" without argument or token complains about the argument count.
TEST_F(ForgeCommandsTest, BadInputFailsBeforeAnyRequest) {
  struct Case {
    Run run;
    // A leading "*" marks a message compared only as a prefix, with the star cut off. It is used
    // for the inference failure, where further text follows the colon. Other messages must match
    // in full.
    std::string message;
  };
  const std::string inference = "--repo not set and could not infer from git remote: ";
  const Case cases[] = {
      {{{"comment", "7", "--body", "x", "--host", host()}}, "*" + inference},
      {{{"issue", "view", "abc", "--host", host()}}, "*" + inference},
      {{{"comment", "o/r", "7", "8", "--body", "x"}}, "accepts between 1 and 2 arg(s), received 3"},
      {{{"issue", "view"}}, "accepts between 1 and 2 arg(s), received 0"},
      {{{"comment", "o/r", "abc", "--body", "x"}}, "issue must be a positive integer, got \"abc\""},
      {{{"comment", "o/r", "0x10", "--body", "x"}}, "issue must be a positive integer, got \"0x10\""},
      {{{"comment", "o/r", "1_0", "--body", "x"}}, "issue must be a positive integer, got \"1_0\""},
      {{{"issue", "view", "o/r", "0"}}, "issue must be a positive integer, got \"0\""},
      {{{"issue", "view", "o/r", "--", "-3"}}, "issue must be a positive integer, got \"-3\""},
      {{{"comment", "o/r", "7", "--body", "x", "--stdin"}, "y"}, "--body and --stdin are mutually exclusive"},
      {{{"comment", "o/r", "7"}}, "comment body is empty; use --body or --stdin"},
      {{{"comment", "o/r", "7", "--stdin"}, ""}, "comment body is empty; use --body or --stdin"},
      {{{"comment", "o/r", "7", "--body", "x", "--host", host()}, std::nullopt, false, false},
       "no token found; set FORGEJO_TOKEN or configure tea"},
      {{{"issue", "view", "o/r", "7", "--host", host()}, std::nullopt, false, false},
       "no token found; set FORGEJO_TOKEN or configure tea"},
      {{{"ci", "workflow", "run", "--host", host()}, std::nullopt, false, false},
       "accepts 1 arg(s), received 0"},
      {{{"ci", "workflow", "run", "a.yml", "b.yml"}}, "accepts 1 arg(s), received 2"},
      {{{"ci", "workflow", "list", "--host", host()}, std::nullopt, false, false},
       "no token found; set FORGEJO_TOKEN or configure tea"},
      // "." and ".." would name another endpoint once a path is normalised.
      {{{"comment", "quarnell/..", "7", "--body", "x", "--host", host()}},
       "invalid repository \"quarnell/..\": \".\" and \"..\" are not owner or repository names"},
      {{{"issue", "view", "./tolvo", "7", "--host", host()}},
       "invalid repository \"./tolvo\": \".\" and \"..\" are not owner or repository names"},
      {{{"ci", "workflow", "list", "--repo", "../..", "--host", host()}},
       "listing workflows: invalid repository \"../..\": \".\" and \"..\" are not owner or repository names"},
      {{{"ci", "workflow", "run", "ci.yml", "--repo", "quarnell/.", "--host", host()}},
       "dispatching workflow: invalid repository \"quarnell/.\": \".\" and \"..\" are not owner or repository "
       "names"},
      // A pasted token with a line break cannot add a header or a request.
      {{{"comment", "o/r", "7", "--body", "x", "--host", host()}, std::nullopt, false, true,
        "tok\r\nX-Injected: 1"},
       "Post \"https://" + host() +
           "/api/v1/repos/o/r/issues/7/comments\": invalid value for header \"Authorization\": it holds CR, LF or NUL"},
  };
  // The arguments are joined into one string that labels a failed check, because the rows have no
  // name of their own.
  for (const auto& c : cases) {
    auto got = tolvo(c.run);
    std::string what;
    for (const auto& a : c.run.args) what += a + " ";
    if (c.message.starts_with("*")) {
      EXPECT_EQ(got.status, 1) << what;
      EXPECT_EQ(got.out, "") << what;
      EXPECT_TRUE(got.err.starts_with("Error: " + c.message.substr(1))) << what << got.err;
    } else {
      expect_failure(got, c.message, what);
    }
  }
  // Checked once for the whole table. It also covers the token with a line break, whose message
  // names the method and URL as if the request had gone out.
  EXPECT_TRUE(api_.requests().empty());
}

// The issue exists, so only the canned answer can make a run fail. The rows split into refusals by
// status, where the body is quoted in the message, and 201 answers whose body cannot be read as a
// comment.
TEST_F(ForgeCommandsTest, RefusedAndMalformedAnswersEndWithTheMessage) {
  api_.add_issue("quarnell/tolvo", {.number = 7, .title = "t"});
  const std::string comments = "/api/v1/repos/quarnell/tolvo/issues/7/comments";
  struct Case {
    std::string name;
    fakes::CannedAnswer answer;
    std::string message;  // "*" at the end: a prefix
  };
  // The 403 body ends in a newline that the expected message lacks, so the body is trimmed before
  // it is quoted. The 301 row shows that a redirect is reported and not followed; with an empty
  // body the message ends in "301: ", trailing space included.
  const Case cases[] = {
      {"refused", {403, "{\"message\":\"token does not have scope\"}\n"},
       "Forgejo returned HTTP 403: {\"message\":\"token does not have scope\"}"},
      {"moved", {301, "", "text/html"}, "Forgejo returned HTTP 301: "},
      {"html", {201, "<html><body>proxy</body></html>", "text/html"}, "parsing response: *"},
      {"truncated", {201, "{\"id\":12"}, "parsing response: *"},
      {"empty", {201, ""}, "parsing response: *"},
      {"wrong shape", {201, "[{\"id\":1}]"},
       "parsing response: json: cannot unmarshal array into Go value of type commentResponse"},
      {"id as text", {201, "{\"id\":\"12\"}"}, "parsing response: json: cannot unmarshal string into Go struct field commentResponse.id of type int"},
  };
  for (const auto& c : cases) {
    // Each row replaces the answer of the row before it for the same method and path.
    api_.answer("POST", comments, c.answer);
    auto got = tolvo({{"comment", "quarnell/tolvo", "7", "--body", "x", "--host", host()}});
    // Parser wording is left open in these rows. "parsing response: *" is 19 characters, so the
    // prefix compared is the first 18, up to and including the space after the colon.
    if (c.message.ends_with("*")) {
      EXPECT_EQ(got.status, 1) << c.name;
      EXPECT_EQ(got.out, "") << c.name;
      EXPECT_TRUE(got.err.starts_with("Error: " + c.message.substr(0, c.message.size() - 1))) << c.name << got.err;
    } else {
      expect_failure(got, c.message, c.name);
    }
    // Holds for each row, whichever branch above was taken: an error must not repeat the
    // credential it was sent with.
    EXPECT_EQ(got.err.find(token), std::string::npos) << c.name;
  }
}

// Only the first slash of the repository separates owner from name; what follows is escaped into a
// single path segment.
TEST_F(ForgeCommandsTest, RepositoryTextStaysInItsSegments) {
  struct Case {
    std::string repo, target;
  };
  // In the second row the owner is "o" and the name is "r/../../../admin/users". Its slashes
  // become %2F, so the dots are no longer segments of their own and cannot climb out of /repos.
  // The third row does the same for "?" and "#", which would otherwise start a query or a
  // fragment.
  const Case cases[] = {
      {"noslash", "/api/v1/repos/noslash/issues/7/comments"},
      {"o/r/../../../admin/users", "/api/v1/repos/o/r%2F..%2F..%2F..%2Fadmin%2Fusers/issues/7/comments"},
      {"o/r?x=1#y", "/api/v1/repos/o/r%3Fx=1%23y/issues/7/comments"},
  };
  for (const auto& c : cases) {
    auto got = tolvo({{"comment", c.repo, "7", "--body", "x", "--host", host()}});
    EXPECT_EQ(got.status, 1) << c.repo;
    EXPECT_TRUE(got.err.starts_with("Error: Forgejo returned HTTP 404: {")) << c.repo << got.err;
    auto requests = api_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, c.target);
  }
}

// Compares the complete output, byte for byte, for an issue with and without its comments and for
// an issue without a body, then checks which requests that took.
TEST_F(ForgeCommandsTest, IssueViewPrintsTheIssueAndItsComments) {
  // The creation time falls on 15 December both in UTC (04:30) and in Tokyo (13:30). The expected
  // date is the 14th, so the date is printed as written in its own offset.
  fakes::StandInIssue issue{.number = 12, .title = "Fix the tests", .state = "open",
                            .body = "The body.\n\nSecond paragraph.", .login = "alice",
                            .created_at = "2026-12-14T23:30:00-05:00"};
  // The same rule for comments, this time with hours and minutes: 07:05:09+09:00 prints as 07:05
  // and 00:00:00Z as 00:00, where Tokyo time would give 09:00. The second comment is empty to pin
  // the spacing around a missing text.
  issue.comments = {{1, "first", "bob", "2026-12-16T07:05:09+09:00"},
                    {2, "", "carol", "2026-12-15T00:00:00Z"}};
  api_.add_issue("quarnell/tolvo", issue);
  api_.add_issue("quarnell/tolvo", {.number = 13, .title = "Empty", .state = "closed", .body = ""});
  const std::string web = "https://" + host() + "/quarnell/tolvo/issues/";

  auto plain = tolvo({{"issue", "view", "12", "--host", host()}, {}, true});
  const std::string head = "# #12 Fix the tests (open)\n\n@alice \u00b7 2026-12-14 \u00b7 " + web +
                           "12\n\nThe body.\n\nSecond paragraph.\n";
  EXPECT_EQ(plain, (Outcome{0, head, ""}));

  auto with = tolvo({{"issue", "view", "quarnell/tolvo", "12", "--comments", "--host", host()}});
  // An empty comment still gets its heading, the blank line and the newline that ends its text,
  // hence three newlines after carol's time.
  EXPECT_EQ(with, (Outcome{0, head +
                                  "\n---\n**@bob** \u00b7 2026-12-16 07:05\n\nfirst\n"
                                  "\n---\n**@carol** \u00b7 2026-12-15 00:00\n\n\n",
                           ""}));

  auto empty = tolvo({{"issue", "view", "quarnell/tolvo", "13", "--host", host()}});
  EXPECT_EQ(empty, (Outcome{0, "# #13 Empty (closed)\n\n@alice \u00b7 2026-12-15 \u00b7 " + web +
                                   "13\n\n_(no body)_\n",
                            ""}));

  auto requests = api_.requests();
  // Three runs make four requests, because only the run with --comments asks for a second
  // resource. That puts the comments request at index 2 and the view of issue 13 at index 3.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/quarnell/tolvo/issues/12");
  EXPECT_EQ(requests[2].target, "/api/v1/repos/quarnell/tolvo/issues/12/comments?limit=50");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(header_value(request.headers, "Authorization"), std::string("token ") + token);
    EXPECT_EQ(header_value(request.headers, "Accept"), "application/json");
  }
}

// With 60 comments stored and a limit of 50, output stops after the fiftieth and nothing fails.
TEST_F(ForgeCommandsTest, IssueViewShowsTheFirstFiftyComments) {
  fakes::StandInIssue issue{.number = 5, .title = "Busy", .body = "b"};
  for (int i = 1; i <= 60; ++i) issue.comments.push_back({i, "c" + std::to_string(i), "bob"});
  api_.add_issue("o/r", issue);
  auto got = tolvo({{"issue", "view", "o/r", "5", "--comments", "--host", host()}});
  EXPECT_EQ(got.status, 0) << got.err;
  // The surrounding newlines make the match exact: the text has to stand alone on its line, so
  // "c5" cannot be taken for "c50".
  EXPECT_NE(got.out.find("\n\nc50\n"), std::string::npos);
  EXPECT_EQ(got.out.find("\n\nc51\n"), std::string::npos);
  // One request for the issue and one for the comments: no second page is fetched.
  EXPECT_EQ(api_.requests().size(), 2u);
}

// The issue is printed before its comments are fetched. When the second step fails, the issue is
// already on standard output while the status is 1, so expect_failure, which demands empty output,
// does not fit here.
TEST_F(ForgeCommandsTest, IssueViewFailures) {
  api_.add_issue("o/r", {.number = 3, .title = "Three", .body = "b"});
  const std::string printed = "# #3 Three (open)\n\n@alice \u00b7 2026-12-15 \u00b7 https://" + host() +
                              "/o/r/issues/3\n\nb\n";
  struct Case {
    std::string name;
    std::string path;
    fakes::CannedAnswer answer;
    std::string out;
    std::string message;
  };
  const Case cases[] = {
      {"no such issue", "/api/v1/repos/o/r/issues/4", {404, "{\"message\":\"issue does not exist\"}\n"}, "",
       "Forgejo returned HTTP 404: {\"message\":\"issue does not exist\"} (repository o/r, URL https://" + host() +
           "/api/v1/repos/o/r/issues/4)"},
      {"issue not json", "/api/v1/repos/o/r/issues/4", {200, "<!doctype html>", "text/html"}, "",
       "parsing response: *"},
      {"issue wrong shape", "/api/v1/repos/o/r/issues/4", {200, "[]"}, "",
       "parsing response: json: cannot unmarshal array into Go value of type issueResponse"},
      {"comments refused", "/api/v1/repos/o/r/issues/3/comments", {500, "  oops  \n", "text/plain"}, printed,
       "fetching comments: Forgejo returned HTTP 500: oops"},
      {"comments wrong shape", "/api/v1/repos/o/r/issues/3/comments", {200, "{\"id\":1}"}, printed,
       "fetching comments: parsing response: json: cannot unmarshal object into Go value of type []issueComment"},
  };
  for (const auto& c : cases) {
    api_.answer("GET", c.path, c.answer);
    // The path of a comments row contains "/3/". An issue row ends in "/4" without a further
    // slash, so it falls through to "4".
    const std::string number = c.path.find("/3/") != std::string::npos ? "3" : "4";
    auto got = tolvo({{"issue", "view", "o/r", number, "--comments", "--host", host()}});
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    const std::string message = c.message.ends_with("*") ? c.message.substr(0, c.message.size() - 1) : c.message;
    EXPECT_TRUE(got.err.starts_with("Error: " + message)) << c.name << "\n" << got.err;
    if (!c.message.ends_with("*")) {
      EXPECT_TRUE(got.err.ends_with("\n" + message + "\n")) << c.name;
    }
  }
}

// The runs down to the request checks share one log, so adding or moving a run shifts the indexes
// used there.
TEST_F(ForgeCommandsTest, WorkflowListAndRun) {
  api_.set_workflows("quarnell/tolvo", {"ci.yml", "publish-homebrew-packages.yml", "README.md"});
  api_.set_workflows("o/empty", {});
  // Neither --repo nor a checkout is given, yet the request goes to quarnell/tolvo. The ci
  // commands fall back to that repository, where comment and issue view would fail to infer one.
  auto list = tolvo({{"ci", "workflow", "list", "--host", host()}});
  // Entries are printed in the order the server gave them and without a filter on the extension,
  // so README.md is listed as well.
  EXPECT_EQ(list, (Outcome{0,
                           "FILE                                     PATH\n" + std::string(80, '-') +
                               "\nci.yml                                   .forgejo/workflows/ci.yml\n"
                               "publish-homebrew-packages.yml            .forgejo/workflows/publish-homebrew-packages.yml\n"
                               "README.md                                .forgejo/workflows/README.md\n",
                           ""}));
  EXPECT_EQ(tolvo({{"ci", "workflow", "list", "--repo", "o/empty", "--host", host()}}),
            (Outcome{0, "no workflows found\n", ""}));
  auto missing = tolvo({{"ci", "workflow", "list", "--repo", "o/none", "--host", host()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: listing workflows: HTTP 404: {")) << missing.err;
  // The body's own newline is kept; the repository and the URL follow.
  EXPECT_TRUE(missing.err.ends_with("}\n (repository o/none, URL https://" + host() +
                                    "/api/v1/repos/o/none/contents/.forgejo/workflows)\n"))
      << missing.err;

  EXPECT_EQ(tolvo({{"ci", "workflow", "run", "ci.yml", "--host", host()}}),
            (Outcome{0, "Dispatched ci.yml on ref \"main\"\n", ""}));
  // The ref is quoted for display, with the quotes and the tab escaped. The dispatch recorded
  // further down holds the raw characters, so the escaping does not reach the server's view of the
  // ref.
  EXPECT_EQ(tolvo({{"ci", "workflow", "run", "ci.yml", "--ref", "feat/\"q\"\tx", "--host", host()}}),
            (Outcome{0, "Dispatched ci.yml on ref \"feat/\\\"q\\\"\\tx\"\n", ""}));
  auto unknown = tolvo({{"ci", "workflow", "run", "../../admin", "--host", host()}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("Error: dispatching workflow: HTTP 404: {")) << unknown.err;
  // Only the two accepted runs are recorded; the name "../../admin" left no dispatch behind.
  EXPECT_EQ(api_.dispatches(), (std::vector<std::string>{"ci.yml@main", "ci.yml@feat/\"q\"\tx"}));

  auto requests = api_.requests();
  // Three lists followed by three runs: index 3 is the first dispatch and index 5 the one with the
  // escaped name. The stalled server below keeps its own traffic, so it does not add to this
  // count.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/quarnell/tolvo/contents/.forgejo/workflows");
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].target, "/api/v1/repos/quarnell/tolvo/actions/workflows/ci.yml/dispatches");
  EXPECT_EQ(requests[3].body, R"({"ref":"main"})");
  EXPECT_EQ(header_value(requests[3].headers, "Content-Type"), "application/json");
  EXPECT_EQ(requests[5].target, "/api/v1/repos/quarnell/tolvo/actions/workflows/..%2F..%2Fadmin/dispatches");

  // Only the status of a dispatch counts: a success whose body never comes
  // does not hold the command (a user who retried would start it twice).
  test_support::CannedServer stalled("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", std::string::npos,
                                     {}, /*hold=*/true);
  fakes::TlsFront front(ca_.cert_file(), ca_.key_file(), stalled.port());
  ASSERT_EQ(front.error(), "");
  EXPECT_EQ(tolvo({{"ci", "workflow", "run", "ci.yml", "--host", front.host()}}),
            (Outcome{0, "Dispatched ci.yml on ref \"main\"\n", ""}));
}

TEST_F(ForgeCommandsTest, CommandTreeShowsTheForgeCommands) {
  auto root = tolvo({{"--help"}});
  // The spaces around each name match a row of the command list, so the bare word in running text
  // does not count.
  for (const char* line : {"  ci ", "  comment ", "  issue "}) {
    EXPECT_NE(root.out.find(line), std::string::npos) << line;
  }
  // An unknown word under a command group prints the group's help and exits 0. At the top level an
  // unknown command, such as "workflow" below, exits 1.
  auto ci = tolvo({{"ci", "nonsense"}});
  EXPECT_EQ(ci.status, 0);
  EXPECT_NE(ci.out.find("Interact with Forgejo Actions CI"), std::string::npos);
  EXPECT_NE(ci.out.find("  workflow "), std::string::npos);
  auto workflow = tolvo({{"ci", "workflow", "--help"}});
  EXPECT_EQ(workflow.status, 0);
  EXPECT_NE(workflow.out.find("  list "), std::string::npos);
  EXPECT_NE(workflow.out.find("  run "), std::string::npos);
  EXPECT_EQ(tolvo({{"workflow"}}).status, 1);
  auto comment_help = tolvo({{"comment", "--help"}});
  EXPECT_NE(comment_help.out.find("  tolvo comment 123 --stdin <<'EOF'\n  Multiline body here.\n  EOF\n"),
            std::string::npos)
      << comment_help.out;
  // The last argument is the word being completed: an empty one offers the subcommands, and "iss"
  // narrows the choice to issue. Candidates come one per line, followed by the line ":4".
  EXPECT_EQ(tolvo({{"__completeNoDesc", "ci", ""}}).out, "logs\nworkflow\n:4\n");
  EXPECT_EQ(tolvo({{"__completeNoDesc", "ci", "workflow", ""}}).out, "list\nrun\n:4\n");
  EXPECT_EQ(tolvo({{"__completeNoDesc", "iss"}}).out, "issue\n:4\n");
}

}  // namespace
}  // namespace tolvo
