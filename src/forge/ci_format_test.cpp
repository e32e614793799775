/*
 * Pins the exact text and paths that the `ci logs` output depends on. Tables of inputs and wanted
 * strings drive the byte cut, the run duration and the log path, while the two table formatters
 * are compared as whole strings, so a change in spacing fails as surely as a change in content.
 * Several cases sit one byte or one nanosecond either side of a limit.
 */
#include "forge/ci_format.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "forge/task_logs.hpp"

namespace tolvo {
namespace {

// The limit governs where the cut falls, not the size of the result: the ellipsis is 3 bytes in
// UTF-8, so "refs/pull/12345" with limit 14 becomes 13 + 3 = 16 bytes, though it still shows as 14
// characters.
TEST(CutBytes, CountsBytesAndNeverSplitsACharacter) {
  const struct {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"refs/pull/1234", 14, "refs/pull/1234"},            // exactly the limit: whole
      {"refs/pull/12345", 14, "refs/pull/123\u2026"},      // one over: 13 bytes and the ellipsis
      {std::string(40, 't'), 40, std::string(40, 't')},
      {std::string(41, 't'), 40, std::string(39, 't') + "\u2026"},
      {"", 14, ""},
      // "é" is 2 bytes at 12-13: the cut after byte 13 would split it.
      {"abcdefghijkl\u00e9xyz", 14, "abcdefghijkl\u2026"},
      // A 4-byte character across the cut goes whole.
      {"abcdefghij\U0001F680xyz", 14, "abcdefghij\u2026"},
      // A character that ends at the cut stays.
      {"abcdefghijk\u00e9xyz", 14, "abcdefghijk\u00e9\u2026"},
      // Bytes that are not UTF-8 are cut where they fall.
      {"abcdefghijkl\x80\x80xyz", 14, "abcdefghijkl\x80\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_bytes(c.in, c.limit), c.want) << c.in;
}

// Zero nanoseconds still counts as a set time: the table test wants "1m05s" from at(0) to at(65 *
// s), whereas a default Timestamp gives "-".
Timestamp at(std::int64_t nanos) { return Timestamp{SysTime(std::chrono::nanoseconds(nanos))}; }

// Rounding comes before the choice of form, so 59.5 s becomes 60 s and prints "1m00s", not "60s".
// Hours are not folded into days.
TEST(RunDuration, RoundsHalfAwayFromZeroInThreeForms) {
  constexpr std::int64_t s = 1'000'000'000;
  const std::int64_t base = 1'700'000'000 * s;
  const struct {
    std::int64_t diff;
    std::string want;
  } cases[] = {
      {42 * s, "42s"},
      {s / 2 - 1, "0s"},
      {s / 2, "1s"},
      {59 * s + s / 2, "1m00s"},
      {59 * s + s / 2 - 1, "59s"},
      {4 * 60 * s + 7 * s, "4m07s"},
      {3600 * s, "1h00m00s"},
      {3600 * s + 5 * 60 * s + 9 * s, "1h05m09s"},
      {100 * 3600 * s, "100h00m00s"},
      {-s / 2 + 1, "0s"},  // rounds to zero, not below it
      {-s / 2, "-"},
      {-5 * s, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_duration(at(base), at(base + c.diff)), c.want) << c.diff;

  // Equal times give "-", while a difference of s / 2 - 1 that merely rounds to zero gives "0s";
  // the two cases must stay apart.
  EXPECT_EQ(run_duration(at(base), at(base)), "-");
  EXPECT_EQ(run_duration(Timestamp{}, at(base)), "-");
  EXPECT_EQ(run_duration(at(base), Timestamp{}), "-");
  // Far apart: the difference saturates instead of wrapping round.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // The clamped difference is 9223372036.854775807 s. The wanted text ends in 16s, not 17s,
  // because 9223372037 s in nanoseconds no longer fits in 64 bits.
  EXPECT_EQ(run_duration(at(lo), at(hi)), "2562047h47m16s");
  EXPECT_EQ(run_duration(at(hi), at(lo)), "-");
}

TEST(CiTables, RunsAndTasks) {
  constexpr std::int64_t s = 1'000'000'000;
  workflowRun pr_run{1, 862, "#5", "Fix the flaky \u00fcber-test in the scheduler module", "success", "pull_request",
                     "", at(0), at(65 * s)};
  workflowRun branch_run{2, 9, "refs/heads/feat/a-long-branch", "t", "running", "push", "", {}, {}};
  // Unlike the ref and the title, the event is not cut: "pull_request" has 12 bytes in a 10-wide
  // column and pushes its title to the right.
  EXPECT_EQ(format_runs({pr_run, branch_run}),
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n" +
                "862    success      1m05s     #5             pull_request Fix the flaky \u00fcber-test in the "
                "schedul\u2026\n"  // 39 bytes: the \u00fc counts two
                "9      running      -         refs/heads/fe\u2026 push       t\n");

  EXPECT_EQ(format_task_list({{1326, "build (ubuntu)", 862, "", "failure", ""}, {-3, "\u00e9", 862, "", "", ""}}),
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                "1326     failure      build (ubuntu)\n"
                "-3                    \u00e9\n");
}

// The directory is the remainder of the id by 256 in hex, at least two characters wide: 1326 = 5 *
// 256 + 46, and 46 is 2e. The remainder keeps the sign of the id, and the sign counts towards the
// width, hence "-5" and not "-05".
TEST(TaskLogPath, BucketsByIdAndRefusesRepositoriesOutsideTheStore) {
  const std::string prefix = "/data/gitea/actions_log";
  const struct {
    std::int64_t id;
    std::string want;
  } ids[] = {
      {1326, "/2e/1326.log.zst"},
      {256, "/00/256.log.zst"},
      {255, "/ff/255.log.zst"},
      {7, "/07/7.log.zst"},
      {-5, "/-5/-5.log.zst"},
      {-1326, "/-2e/-1326.log.zst"},
      {std::numeric_limits<std::int64_t>::max(), "/ff/9223372036854775807.log.zst"},
      {std::numeric_limits<std::int64_t>::min(), "/00/-9223372036854775808.log.zst"},
  };
  for (const auto& c : ids) {
    auto path = task_log_path(prefix, "quarnell/tolvo", c.id);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, prefix + "/quarnell/tolvo" + c.want);
  }
  // The prefix is taken as given.
  EXPECT_EQ(*task_log_path("/logs/", "a/b", 1), "/logs//a/b/01/1.log.zst");
  // Spaces and quotes come through unescaped, so the result is a plain path and not shell text.
  EXPECT_EQ(*task_log_path("/logs", "a b/c'd", 1), "/logs/a b/c'd/01/1.log.zst");

  for (const std::string repo : {"", "tolvo", "/tolvo", "quarnell/", "../x", "x/..", "./x", "x/.", "a/b/c",
                                 "quarnell/../../etc", "//"}) {
    auto path = task_log_path(prefix, repo, 1);
    ASSERT_FALSE(path) << repo;
    EXPECT_EQ(path.error().message(),
              "invalid repository \"" + repo + "\": want owner/name, two non-empty parts, neither \".\" nor \"..\"");
  }
}

}  // namespace
}  // namespace tolvo
