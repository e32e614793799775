// `tolvo ci logs` as a user runs it: Forgejo played by a loopback server
// behind TLS (trusted through a test CA), the pod by the kubectl stand-in,
// and the real zstd.
#include <functional>
#include <optional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/forgejo_api.hpp"
#include "fakes/kubectl_stand_in.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_server.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

using Argv = fakes::KubectlStandIn::Argv;
using ::testing::HasSubstr;

// Directory that every expected log path below starts from. A task's log sits in a subdirectory
// named by the low byte of its ID in two hex digits: 1326 is 0x52e, so its file is
// 2e/1326.log.zst.
const std::string log_dir = "/data/gitea/actions_log/quarnell/tolvo";

// The defaults give a run that lasts 247.5 seconds, which the listing must round up to 4m08s. The
// event follows from ref: a "#5" style ref makes a pull_request run, any other ref a push. `id`
// and `index` are separate numbers: --run and the INDEX column use the index, while duplicates
// across lists are recognised by the run itself.
OrderedJson run_json(std::int64_t id, std::int64_t index, std::string ref, std::string title,
                     std::string status = "success", std::string created = "2026-12-15T10:00:00Z",
                     std::string updated = "2026-12-15T10:04:07.5Z") {
  return {{"id", id},           {"index_in_repo", index}, {"prettyref", ref},      {"title", title},
          {"status", status},   {"event", ref.starts_with("#") ? "pull_request" : "push"},
          {"created", created}, {"updated", updated},     {"html_url", "https://forge/run"}};
}
// `run` is the run's index (index_in_repo in run_json), not its id; the command picks a run's
// tasks by comparing this number.
OrderedJson task_json(std::int64_t id, std::int64_t run, std::string name, std::string status = "success") {
  return {{"id", id}, {"name", name}, {"run_number", run}, {"status", status}, {"head_branch", "main"}};
}

// Forgejo's Actions listings for quarnell/tolvo, served through the TLS
// Forgejo stand-in: runs answered by query (ref=, run_number=, or the
// newest), tasks by page, pull request 5.
class FakeActions {
 public:
  // The handlers capture `this`, so the object must stay where it was built. Each one goes through
  // answer(), the pull request handler included, so that locking and overrides apply to all three
  // routes alike.
  explicit FakeActions(fakes::ForgejoApi& api) : api_(api) {
    const std::string repo = "/api/v1/repos/quarnell/tolvo";
    api_.route(repo + "/actions/runs", [this](const HttpRequest& r) { return answer(r, &FakeActions::runs); });
    api_.route(repo + "/actions/tasks", [this](const HttpRequest& r) { return answer(r, &FakeActions::tasks); });
    api_.route(repo + "/pulls/5", [this](const HttpRequest& r) {
      return answer(r, [](FakeActions&, const HttpRequest&) {
        return HttpResponse::json(200, R"({"number":5,"head":{"ref":"feat/x","sha":"abc"}})");
      });
    });
  }

  // The listings go only after the last answer that read them is done.
  ~FakeActions() { std::lock_guard lock(mu_); }

  // Targets (path and query, escapes kept) of every request so far.
  std::vector<std::string> targets() const {
    // Checking the token here means that any test that looks at its targets also verifies the
    // header on each request so far; a missing header reads as "" and fails. The list is never
    // reset between command runs, so tests that run several commands compare sizes or index into
    // it.
    std::vector<std::string> seen;
    for (const auto& request : api_.requests()) {
      EXPECT_EQ(header_value(request.headers, "Authorization").value_or(""), "token ci-token");
      seen.push_back(request.target);
    }
    return seen;
  }
  // Later requests whose target starts with `prefix` get this answer.
  void override_answer(std::string prefix, HttpResponse response) {
    std::lock_guard lock(mu_);
    // Assignment replaces an earlier answer for the same prefix. There is no way to remove one, so
    // a test neutralises an override by storing a harmless answer over it.
    overrides_[std::move(prefix)] = std::move(response);
  }

  // Changes the listings under the lock that the server's threads read them
  // with.
  template <class Change>
  void edit(Change change) {
    // The mutex is not recursive, so `change` must touch the listings directly and must not call
    // edit() or override_answer(). It has finished by the time edit() returns, which makes
    // capturing locals by reference fine.
    std::lock_guard lock(mu_);
    change(*this);
  }

  // What a query with a ref gets, whichever branch it names; the tests check the branch through
  // the request target instead.
  OrderedJson branch_runs = OrderedJson::array();
  // Serves both the unfiltered listing and the lookup by run_number, so a run needs to be in here
  // for its header to be found.
  OrderedJson recent_runs = OrderedJson::array();
  OrderedJson all_tasks = OrderedJson::array();  // newest first

 private:
  // `handler` is either a pointer to a member function or a callable taking (FakeActions&, const
  // HttpRequest&); std::invoke handles both. The lock is held until the response is built, so an
  // answer never mixes listings from before and after an edit.
  template <class Handler>
  std::optional<HttpResponse> answer(const HttpRequest& request, Handler handler) {
    std::lock_guard lock(mu_);
    // The map is walked in sorted order, so where two prefixes both match, the shorter one wins.
    for (const auto& [prefix, response] : overrides_) {
      if (request.target.starts_with(prefix)) return response;
    }
    return std::invoke(handler, *this, request);
  }

  // Returns the value still percent-encoded, and "" both for a missing parameter and for an empty
  // one. Comparing with the "=" included keeps `ref` from matching a longer name such as `refs`.
  static std::string param(const std::string& query, const std::string& name) {
    for (const auto& pair : split(query, "&")) {
      if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    }
    return "";
  }
  // Runs and tasks share this envelope: tasks too are listed under "workflow_runs". total_count is
  // the size of the list passed in, so for a page of tasks it counts that page and not all tasks.
  static HttpResponse list(const OrderedJson& items) {
    return HttpResponse::json(200, encode(OrderedJson{{"total_count", items.size()}, {"workflow_runs", items}}));
  }
  HttpResponse runs(const HttpRequest& request) {
    // run_number takes precedence over ref. The limit parameter is ignored here, so a test that
    // cares about it has to check the target.
    if (const std::string number = param(request.query, "run_number"); !number.empty()) {
      OrderedJson found = OrderedJson::array();
      for (const auto& run : recent_runs) {
        if (std::to_string(run["index_in_repo"].get<std::int64_t>()) == number) found.push_back(run);
      }
      return list(found);
    }
    return list(param(request.query, "ref").empty() ? recent_runs : branch_runs);
  }
  HttpResponse tasks(const HttpRequest& request) {
    // Pages count from 1 and hold 50 tasks, the limit that the command sends. Page 2 covers
    // indexes 50 to 99, and a page past the end is an empty list. std::stoul throws if the request
    // has no page number.
    const std::size_t page = std::stoul(param(request.query, "page"));
    OrderedJson slice = OrderedJson::array();
    for (std::size_t i = (page - 1) * 50; i < all_tasks.size() && i < page * 50; ++i) slice.push_back(all_tasks[i]);
    return list(slice);
  }

  fakes::ForgejoApi& api_;
  std::mutex mu_;
  std::map<std::string, HttpResponse> overrides_;
};

// The order of the members matters: the server takes the CA and the listings take the server, so
// each must be declared after the one it uses. Destruction runs in reverse, and the listings go
// before the server they refer to.
class CiLogsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both helpers are built before SetUp runs and report trouble through error(); the ASSERTs
    // stop the test here rather than letting each command fail with a misleading connection error.
    ASSERT_EQ(ca_.error(), "");
    ASSERT_EQ(api_.error(), "");
  }

  e2e::Outcome logs(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"ci", "logs", "--host", api_.host()});
    env.push_back("SSL_CERT_FILE=" + ca_.ca_file());
    env.push_back("FORGEJO_TOKEN=ci-token");
    return fakes::run_with(kubectl_, TOLVO_BINARY, std::move(args), std::move(env));
  }
  // The exact kubectl call expected when no pod flag is given: namespace, deployment and container
  // are the command's defaults.
  static Argv cat_call(const std::string& path) {
    return {"exec", "-n", "dev", "deployment/forgejo", "-c", "forgejo", "--", "cat", path};
  }
  std::string task_prefix() const { return "/api/v1/repos/quarnell/tolvo/actions/tasks"; }

  fakes::TestCa ca_;
  fakes::ForgejoApi api_{ca_};
  FakeActions forge_{api_};
  fakes::KubectlStandIn kubectl_{TOLVO_SOURCE_DIR "/tests/fakes/bin"};
};

TEST_F(CiLogsTest, OneTaskLogIsWrittenExactlyAsDecompressed) {
  // No trailing newline, bytes that are not UTF-8, a NUL: all pass unchanged.
  std::string log = "step 1\r\nok \xff\xfe";
  // Appended as a character, because a NUL inside the string literal would end the string there.
  log += '\0';
  log += "\x1b[31mred\x1b[0m";
  ASSERT_TRUE(kubectl_.put_compressed_log(log_dir + "/2e/1326.log.zst", log));

  // --run and --pr are given as well to show that --task with --logs wins over them: one kubectl
  // call and no API request.
  auto outcome = logs({"--task", "1326", "--logs", "--run", "862", "--pr", "5"});
  EXPECT_EQ(outcome, (e2e::Outcome{0, log, ""}));
  EXPECT_EQ(kubectl_.calls(), std::vector<Argv>{cat_call(log_dir + "/2e/1326.log.zst")});
  EXPECT_TRUE(forge_.targets().empty());  // the log alone asks nothing of the API

  // The pod flags shape the call; 256 lives in directory 00.
  ASSERT_TRUE(kubectl_.put_compressed_log("/logs/o/r/00/256.log.zst", "x"));
  // 256 is 0x100, so its low byte is 0. The --repo value goes into the path below --log-prefix,
  // and the other flags replace the matching kubectl arguments.
  auto other = logs({"--task", "256", "--logs", "--repo", "o/r", "--namespace", "ci", "--deployment", "git",
                     "--container", "app", "--log-prefix", "/logs"});
  EXPECT_EQ(other, (e2e::Outcome{0, "x", ""}));
  EXPECT_EQ(kubectl_.calls().back(),
            (Argv{"exec", "-n", "ci", "deployment/git", "-c", "app", "--", "cat", "/logs/o/r/00/256.log.zst"}));
}

TEST_F(CiLogsTest, OneTaskLogFailuresPrintNothingOfTheLog) {
  kubectl_.put_pod_file(log_dir + "/01/1.log.zst", "this is not zstd data, but long enough to look at");
  kubectl_.put_pod_file(log_dir + "/02/2.log.zst", "");
  // More than a pipe holds: zstd gives up while kubectl still writes, and
  // kubectl's broken pipe is not the cause to report.
  kubectl_.put_pod_file(log_dir + "/04/4.log.zst", std::string(4 << 20, 'x'));
  // `message` is the whole error text, `stderr_part` what kubectl itself printed, or "" where
  // nothing is checked. The extreme IDs pin the directory rule: -5 keeps its sign and gives "-5",
  // the largest 64-bit value ends in ff, and the smallest is a multiple of 256 and gives 00. With
  // a missing TMPDIR, the temporary file's error is reported although the file is not zstd data
  // either.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
    std::string stderr_part;
  } cases[] = {
      {{"--task", "1"}, {}, "zstd decompress: exit status 1", ""},
      {{"--task", "2"}, {}, "zstd decompress: exit status 1", ""},
      {{"--task", "4"}, {}, "zstd decompress: exit status 1", ""},
      {{"--task", "1"}, {"TMPDIR=/nonexistent/tolvo-spool"},
       "creating temporary file in /nonexistent/tolvo-spool: no such file or directory", ""},
      {{"--task", "3"}, {}, "kubectl exec cat " + log_dir + "/03/3.log.zst: exit status 1",
       "cat: " + log_dir + "/03/3.log.zst: No such file or directory\n"},
      {{"--task", "-5"}, {}, "kubectl exec cat " + log_dir + "/-5/-5.log.zst: exit status 1", ""},
      {{"--task", "9223372036854775807"}, {},
       "kubectl exec cat " + log_dir + "/ff/9223372036854775807.log.zst: exit status 1", ""},
      {{"--task", "-9223372036854775808"}, {},
       "kubectl exec cat " + log_dir + "/00/-9223372036854775808.log.zst: exit status 1", ""},
      {{"--task", "1"}, {"FAKE_KUBECTL_FAIL_STATUS=7", "FAKE_KUBECTL_FAIL_STDERR=error: unable to upgrade connection\n"},
       "kubectl exec cat " + log_dir + "/01/1.log.zst: exit status 7", "error: unable to upgrade connection\n"},
      {{"--task", "1"}, {"PATH=/nonexistent"},
       "kubectl exec cat " + log_dir + "/01/1.log.zst: exec: \"kubectl\": executable file not found in $PATH", ""},
      {{"--task", "1", "--repo", "quarnell/../../../etc"}, {},
       "invalid repository \"quarnell/../../../etc\": want owner/name, two non-empty parts, neither \".\" nor \"..\"",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto args = c.args;
    args.push_back("--logs");
    auto outcome = logs(args, c.env);
    EXPECT_EQ(outcome.status, 1);
    // Output must stay empty even when the failure only shows during decompression, so the log may
    // not be streamed out as it is decoded.
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, HasSubstr(c.stderr_part));
    EXPECT_THAT(outcome.err, HasSubstr("Error: " + c.message + "\n"));
    // The message is expected twice: once after "Error: " and once alone as the last line. The
    // leading newline here keeps the "Error: " line from satisfying this check too.
    EXPECT_TRUE(outcome.err.ends_with("\n" + c.message + "\n")) << outcome.err;
  }
  // A task ID past the 64-bit range is the flag parser's refusal; nothing runs.
  const std::size_t calls = kubectl_.calls().size();
  auto too_big = logs({"--task", "9223372036854775808", "--logs"});
  EXPECT_EQ(too_big.status, 1);
  EXPECT_THAT(too_big.err, HasSubstr("value out of range"));
  EXPECT_EQ(kubectl_.calls().size(), calls);
}

TEST_F(CiLogsTest, AllLogsOfARunGoOnPastAFailedTask) {
  forge_.edit([&](FakeActions& f) {
    // Task 11 belongs to run 861 and must be skipped between two tasks of run 862. Task 10 gets no
    // log file below, so its fetch fails in the middle of the run.
    f.all_tasks = {task_json(12, 862, "lint"), task_json(11, 861, "old"), task_json(10, 862, "build", "failure"),
                   task_json(9, 862, "test")};
  });
  ASSERT_TRUE(kubectl_.put_compressed_log(log_dir + "/0c/12.log.zst", "lint ok\n"));
  ASSERT_TRUE(kubectl_.put_compressed_log(log_dir + "/09/9.log.zst", "tests ok"));

  auto outcome = logs({"--run", "862", "--logs"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // One newline is added after each log: the lint log ends with its own, which leaves a blank
  // line, while the test log has none and just gets its line ended. The heading of task 10 is
  // printed before its fetch fails, so it stays without a body, and the exit status is still 0.
  EXPECT_EQ(outcome.out,
            "=== Task 12: lint [success] ===\nlint ok\n\n"
            "=== Task 10: build [failure] ===\n"
            "=== Task 9: test [success] ===\ntests ok\n");
  EXPECT_THAT(outcome.err, HasSubstr("  error fetching logs: kubectl exec cat " + log_dir +
                                     "/0a/10.log.zst: exit status 1\n"));
  // Four tasks are fewer than a full page, so one request is enough. With --logs the run header is
  // not asked for.
  EXPECT_EQ(forge_.targets(), std::vector<std::string>{task_prefix() + "?limit=50&page=1"});
}

TEST_F(CiLogsTest, TasksOfARunWithItsHeader) {
  forge_.edit([&](FakeActions& f) {
    // The id 4001 differs from the index 862 so that a lookup by the wrong one would find nothing.
    f.recent_runs = {run_json(4001, 862, "#5", "Fix scheduler", "running")};
  });
  forge_.edit([&](FakeActions& f) {
    f.all_tasks = {task_json(1326, 862, "build (ubuntu)", "running"), task_json(1325, 862, "lint")};
  });
  auto outcome = logs({"--run", "862", "--pr", "5"});
  EXPECT_EQ(outcome, (e2e::Outcome{0,
                                   "Run 862: running [#5] Fix scheduler\n\n"
                                   "TASK_ID  STATUS       NAME\n" +
                                       std::string(60, '-') +
                                       "\n"
                                       "1326     running      build (ubuntu)\n"
                                       "1325     success      lint\n"
                                       "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for "
                                       "one task.\n",
                                   ""}));
  // The PR lookup is made even though the run decides.
  EXPECT_EQ(forge_.targets(), (std::vector<std::string>{
                                  "/api/v1/repos/quarnell/tolvo/pulls/5",
                                  task_prefix() + "?limit=50&page=1",
                                  "/api/v1/repos/quarnell/tolvo/actions/runs?run_number=862&limit=1",
                              }));

  // Without a run header (not found) the table still prints.
  forge_.edit([&](FakeActions& f) {
    f.all_tasks = {task_json(7, 1325, "only")};
  });
  // recent_runs still holds only run 862, so the lookup for 1325 returns an empty list; the output
  // then starts directly with the table heading.
  auto headerless = logs({"--run", "1325"});
  EXPECT_EQ(headerless.status, 0);
  EXPECT_TRUE(headerless.out.starts_with("TASK_ID  STATUS       NAME\n")) << headerless.out;
}

// Covers the three ways the scan for a run's tasks ends: ten pages read, a page that reaches too
// far back, and a page with fewer than 50 tasks.
TEST_F(CiLogsTest, TaskScanStopsByItsBounds) {
  const auto pages_asked = [&] {
    int pages = 0;
    for (const auto& target : forge_.targets()) pages += target.starts_with(task_prefix()) ? 1 : 0;
    return pages;
  };
  // Returns the output and the number of task pages this one command asked for. It takes the
  // difference because the server's request list keeps growing over the test.
  const auto scan = [&](std::int64_t run) {
    const int before = pages_asked();
    auto outcome = logs({"--run", std::to_string(run), "--logs"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return std::pair{outcome.out, pages_asked() - before};
  };

  // 12 full pages, newest run 1000 down to 881 (five tasks a run): the scan
  // stops after page 10 whatever remains.
  forge_.edit([&](FakeActions& f) {
    // Task i belongs to run 1000 - i / 5, so page 1 (i from 0 to 49) ends with run 991 and page 2
    // with run 981. Run 881 has only the tasks 595 to 599, which lie on page 12, out of reach of
    // the scan.
    for (std::int64_t i = 0; i < 600; ++i) f.all_tasks.push_back(task_json(10000 - i, 1000 - i / 5, "t"));
  });
  EXPECT_EQ(scan(881), std::pair(std::string("no tasks found for run 881\n"), 10));
  // A page whose last task is more than 100 runs older than the run ends it:
  // page 1 ends with run 991, so run 1092 stops there and run 1091 reads on.
  EXPECT_EQ(scan(1092).second, 1);
  // 1091 - 991 is exactly 100, which is not more than the bound, so page 2 is read; it ends with
  // run 981, 110 runs older, and the scan stops. For run 1092 the gap is already 101 on page 1.
  EXPECT_EQ(scan(1091).second, 2);
  // At the ends of the 64-bit range nothing overflows.
  EXPECT_EQ(scan(std::numeric_limits<std::int64_t>::max()).second, 1);
  // No listed run is older than the smallest value, so the age bound never applies and the page
  // limit ends the scan. A plain subtraction of 991 from it would overflow.
  EXPECT_EQ(scan(std::numeric_limits<std::int64_t>::min()).second, 10);
  // A short page is the last one.
  forge_.edit([&](FakeActions& f) {
    // Leaves 70 tasks: a full page of 50 and a second page of 20, which ends the scan.
    f.all_tasks.erase(f.all_tasks.begin() + 70, f.all_tasks.end());
  });
  EXPECT_EQ(scan(900).second, 2);
  forge_.edit([&](FakeActions& f) {
    f.all_tasks = OrderedJson::array();
  });
  // An empty first page counts as a short page.
  EXPECT_EQ(scan(900).second, 1);
}

TEST_F(CiLogsTest, RunsOfAPullRequestBranchOrMain) {
  forge_.edit([&](FakeActions& f) {
    // Run 40 is in both listings and must be printed once.
    f.branch_runs = {run_json(41, 50, "feat/x", "push one"), run_json(40, 49, "#5", "both lists")};
  });
  forge_.edit([&](FakeActions& f) {
    // Of the recent runs only those with the ref "#5" belong to the pull request, so "#6" is
    // dropped. The times cover two more duration forms: 1h05m09s with hours, and "-" where created
    // and updated are equal.
    f.recent_runs = {run_json(44, 53, "#5", "pr newest", "running", "2026-12-15T10:00:00Z", "2026-12-15T11:05:09Z"),
                     run_json(43, 52, "#6", "other pr"), run_json(40, 49, "#5", "both lists"),
                     run_json(39, 48, "#5", "pr older", "waiting", "2026-12-15T10:00:00Z", "2026-12-15T10:00:00Z")};
  });
  auto outcome = logs({"--pr", "5"});
  // Branch runs come first, then the pull request's runs from the recent list, each in the
  // server's order; the rows are not sorted by index. "pull_request" is wider than its column and
  // pushes the title right instead of being cut.
  const std::string rows =
      "50     success      4m08s     feat/x         push       push one\n"
      "49     success      4m08s     #5             pull_request both lists\n"
      "53     running      1h05m09s  #5             pull_request pr newest\n"
      "48     waiting      -         #5             pull_request pr older\n";
  EXPECT_EQ(outcome, (e2e::Outcome{0,
                                   "PR #5 \u2192 branch: feat/x\n\n"
                                   "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                                       std::string(100, '-') + "\n" + rows +
                                       "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n",
                                   ""}));
  EXPECT_EQ(forge_.targets(), (std::vector<std::string>{
                                  "/api/v1/repos/quarnell/tolvo/pulls/5",
                                  "/api/v1/repos/quarnell/tolvo/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=20",
                                  "/api/v1/repos/quarnell/tolvo/actions/runs?limit=50",
                              }));

  // --branch given: no pull request lookup, the PR line names it.
  auto named = logs({"--pr", "5", "--branch", "x y"});
  EXPECT_TRUE(named.out.starts_with("PR #5 \u2192 branch: x y\n\nINDEX")) << named.out;
  // The first command made three requests, so index 3 is the first request of this one: it is
  // already the runs query, with no pull request lookup before it. The space in the branch name is
  // sent as "+".
  EXPECT_EQ(forge_.targets()[3], "/api/v1/repos/quarnell/tolvo/actions/runs?ref=refs%2Fheads%2Fx+y&limit=20");

  // Nothing selected (a task without --logs, --logs alone, a negative PR): main.
  for (auto args : {std::vector<std::string>{}, {"--task", "5"}, {"--logs"}, {"--pr", "-3"}}) {
    const std::size_t before = forge_.targets().size();
    auto main_runs = logs(args);
    EXPECT_EQ(main_runs.status, 0) << main_runs.err;
    // Exactly one request per command, so none of these flags causes an additional lookup. ASSERT,
    // because the next check is about that one request.
    ASSERT_EQ(forge_.targets().size(), before + 1);
    EXPECT_EQ(forge_.targets().back(),
              "/api/v1/repos/quarnell/tolvo/actions/runs?ref=refs%2Fheads%2Fmain&limit=20");
  }
  forge_.edit([&](FakeActions& f) {
    f.branch_runs = OrderedJson::array();
  });
  EXPECT_EQ(logs({"--branch", "gone"}), (e2e::Outcome{0, "no runs found\n", ""}));
}

TEST_F(CiLogsTest, ServerAndShapeFailures) {
  const std::string runs = "/api/v1/repos/quarnell/tolvo/actions/runs";
  // Each case overrides one endpoint and names the arguments that make the command reach it. The
  // HTTP errors carry the raw response body followed by a newline, hence the "\n" inside those
  // messages; the shape errors arrive with status 200 and come from decoding.
  const struct {
    std::string prefix;
    HttpResponse answer;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {runs, HttpResponse::json(500, R"({"message":"boom"})"), {}, "fetching runs: HTTP 500: {\"message\":\"boom\"}\n"},
      {runs, HttpResponse::json(200, R"({"workflow_runs":"nope"})"), {},
       "fetching runs: json: cannot unmarshal string into Go struct field workflowRunResponse.workflow_runs of type "
       "[]workflowRun"},
      {runs, HttpResponse::json(200, R"({"workflow_runs":[{"id":"1"}]})"), {"--branch", "b"},
       "fetching runs: json: cannot unmarshal string into Go struct field workflowRun.id of type int"},
      {runs, HttpResponse::json(200, R"([1,2])"), {},
       "fetching runs: json: cannot unmarshal array into Go value of type workflowRunResponse"},
      {runs, HttpResponse::json(200, R"({"workflow_runs":true})"), {},
       "fetching runs: json: cannot unmarshal bool into Go struct field workflowRunResponse.workflow_runs of type "
       "[]workflowRun"},
      // A 404 names what was asked for.
      {"/api/v1/repos/quarnell/tolvo/pulls", HttpResponse::json(404, R"({"message":"not found"})"), {"--pr", "5"},
       "fetching PR: HTTP 404: {\"message\":\"not found\"}\n (repository quarnell/tolvo, URL https://" +
           api_.host() + "/api/v1/repos/quarnell/tolvo/pulls/5)"},
      {task_prefix(), HttpResponse::json(200, R"({"workflow_runs":[{"run_number":1.5}]})"), {"--run", "1"},
       "fetching tasks: json: cannot unmarshal number 1.5 into Go struct field ciTask.run_number of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    forge_.override_answer(c.prefix, c.answer);
    auto outcome = logs(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("Error: " + c.message + "\n"));
    EXPECT_TRUE(outcome.err.ends_with("\n" + c.message + "\n")) << outcome.err;
    // The override cannot be removed, so an empty object takes its place, and the next case starts
    // without this one's error.
    forge_.override_answer(c.prefix, HttpResponse::json(200, "{}"));
  }

  // No token: nothing is asked of anyone.
  const std::size_t asked = forge_.targets().size();
  auto no_token = fakes::run_with(kubectl_, TOLVO_BINARY, {"ci", "logs", "--task", "1", "--logs"},
                                  {"FORGEJO_TOKEN=", "HOME=" + kubectl_.state_dir().string()});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_TRUE(no_token.err.ends_with("\nno token found; set FORGEJO_TOKEN or configure tea\n"));
  EXPECT_EQ(forge_.targets().size(), asked);
  // No case above asks for a task's log, so the list must be empty for the whole test and not just
  // unchanged.
  EXPECT_TRUE(kubectl_.calls().empty());
}

}  // namespace
}  // namespace tolvo
