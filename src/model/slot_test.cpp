/*
 * Checks how a path becomes a slot name and port, how the working directory feeds the same lookup,
 * and how account names are built from a slot. The path and name tests are tables of plain strings
 * and need no such directories on disk. The working-directory test changes state of the whole
 * process and puts the directory back before it asserts.
 */
#include "model/slot.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

TEST(SlotInfoFromPath, FindsTheNearestSlotDirectory) {
  struct Case {
    const char* path;
    const char* slot;
    int port;
  };
  // The name is kept whole while the port comes from the number read out of it: "tolvo-slot-12abc"
  // reads 12, so 12 + 19998 = 20010, and "07" reads 7, giving 20005. Slot 0 is not a slot, so the
  // walk passes it and finds tolvo-slot-2 further up.
  const Case cases[] = {
      {"/home/u/tolvo-slot-1", "tolvo-slot-1", 19999},
      {"/home/u/tolvo-slot-3/pkg/a", "tolvo-slot-3", 20001},
      {"/home/u/tolvo-slot-3/", "tolvo-slot-3", 20001},
      {"/home/u/tolvo-slot-3//pkg//", "tolvo-slot-3", 20001},
      {"/home/u/tolvo-slot-12abc", "tolvo-slot-12abc", 20010},
      {"/home/u/tolvo-slot-4-old/x", "tolvo-slot-4-old", 20002},
      {"/home/u/tolvo-slot-07", "tolvo-slot-07", 20005},
      {"/home/u/tolvo-slot-+5", "tolvo-slot-+5", 20003},
      {"/w/tolvo-slot-2/x/tolvo-slot-5/src", "tolvo-slot-5", 20003},
      {"/w/tolvo-slot-2/x/tolvo-slot-0/src", "tolvo-slot-2", 20000},
      {"/home/u/tolvo-slot-100000", "tolvo-slot-100000", 119998},  // no bound here; binding fails later
      {"tolvo-slot-9/src", "tolvo-slot-9", 20007},                 // relative paths walk too
  };
  for (const Case& c : cases) {
    auto info = slotInfoFromPath(c.path);
    ASSERT_TRUE(info) << c.path << ": " << info.error().message();
    EXPECT_EQ(*info, (SlotInfo{c.slot, c.port})) << c.path;
  }
}

TEST(SlotInfoFromPath, FailsNamingTheGivenPath) {
  // Different rules reject these: "--3" reads as -3, which is not positive; "---3" has no digit
  // after its sign; the long number overflows; the prefix must match in case and from the first
  // character. The last four have no slot name at all, and the walk must still end.
  const char* const paths[] = {
      "/home/u/tolvo-slot-0/x",
      "/home/u/Tolvo-slot-2",
      "/home/u/tolvo-slot-x",
      "/home/u/tolvo-slot-",
      "/home/u/tolvo-slot--3",
      "/home/u/tolvo-slot---3",
      "/home/u/tolvo-slot-99999999999999999999",
      "/home/u/xtolvo-slot-3",
      "/",
      "",
      ".",
      "../..",
  };
  for (const char* path : paths) {
    auto info = slotInfoFromPath(path);
    ASSERT_FALSE(info) << path << " gave " << info->name;
    EXPECT_EQ(info.error().message(),
              std::string("not inside a tolvo-slot-N worktree (current path: ") + path + ")");
  }
}

TEST(CurrentSlotInfo, ReadsTheWorkingDirectory) {
  namespace fs = std::filesystem;
  const test_support::TempDir scratch("slot-test");
  const fs::path& base = scratch.path();
  const fs::path inside = base / "tolvo-slot-6" / "src";
  fs::create_directories(inside);
  const fs::path before = fs::current_path();
  // Saved before the variable is removed, since the environment belongs to the whole process.
  const test_support::SavedEnv saved({"PWD"});
  ::unsetenv("PWD");  // the working directory alone decides

  fs::current_path(inside);
  auto info = currentSlotInfo();
  fs::current_path(base);
  auto outside = currentSlotInfo();
  // Both lookups are done and the old directory is restored before the first ASSERT, because a
  // failing ASSERT returns from the test at once and would leave later tests in the scratch
  // directory.
  fs::current_path(before);

  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (SlotInfo{"tolvo-slot-6", 20004}));
  ASSERT_FALSE(outside);
  // Compared as text, so the scratch path must be spelled the way the working directory is
  // reported.
  EXPECT_EQ(outside.error().message(),
            "not inside a tolvo-slot-N worktree (current path: " + base.string() + ")");
}

TEST(SlotUsername, DerivesAccountNames) {
  struct Case {
    const char* operator_prefix;
    const char* slot;
    const char* want;
  };
  // With an operator, only the digits after the last dash are used, as text: "007" keeps its zeros
  // and "a-12-34" gives 34. A name that does not end in a dash and digits, such as "slot-1-x" or
  // "slot-", is used whole.
  const Case cases[] = {
      {"", "tolvo-slot-1", "tolvo-slot-1-bot"},
      {"", "alpha", "alpha-bot"},
      {"kez", "tolvo-slot-1", "claude-kez-1"},
      {"kez", "tolvo-slot-10", "claude-kez-10"},
      {"kez", "tolvo-slot-007", "claude-kez-007"},
      {"kez", "alpha", "claude-kez-alpha"},
      {"kez", "slot-1-x", "claude-kez-slot-1-x"},
      {"kez", "slot-", "claude-kez-slot-"},
      {"kez", "a-12-34", "claude-kez-34"},
      {"kez", "-7", "claude-kez-7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slotUsername(c.operator_prefix, c.slot), c.want) << c.operator_prefix << " " << c.slot;
  }
}

}  // namespace
}  // namespace tolvo
