/*
 * Runs prepare_state_file on real files in a temporary directory. The first test arranges one kind
 * of file after another at the same path and compares the exact refusal; the second fills the
 * directory with similar names and checks which ones are left.
 */
#include "dispatcher/state_file_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

TEST(StateFileGuard, RefusesFilesOthersCouldHavePlantedOrChanged) {
  test_support::TempDir dir("state-guard");
  const fs::path state = dir.path() / "state.json";
  // The cases share one path and run in order, so each arrange has to cope with what the case
  // before it left there.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"missing", [&] { fs::remove(state); }, ""},
      {"own file", [&] { std::ofstream(state) << "{}"; fs::permissions(state, fs::perms(0644)); }, ""},
      {"symbolic link",
       [&] {
         // The path must be free before the link is made. The target is an ordinary file of the
         // same user, so only the link itself can cause the refusal.
         fs::remove(state);
         std::ofstream(dir.path() / "elsewhere.json") << "{}";
         fs::create_symlink(dir.path() / "elsewhere.json", state);
       },
       "is a symbolic link"},
      {"writable by others",
       [&] { fs::remove(state); std::ofstream(state) << "{}"; fs::permissions(state, fs::perms(0666)); },
       "is writable by group or others"},
      {"a directory", [&] { fs::remove(state); fs::create_directory(state); }, "is not a regular file"},
  };
  // Copied into a vector so that the case that needs root can be added at run time.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (::geteuid() == 0) {  // only root can hand a file to another user
    all.push_back({"owned by another user",
                   [&] {
                     fs::remove_all(state);
                     std::ofstream(state) << "{}";
                     fs::permissions(state, fs::perms(0644));
                     (void)::chown(state.c_str(), 65534, 65534);
                   },
                   "is owned by another user"});
  }
  for (const auto& c : all) {
    c.arrange();
    // An empty log function is accepted, since prepare_state_file tests it before calling.
    auto checked = prepare_state_file(state.string(), nullptr);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), "state file \"" + state.string() + "\" " + c.refusal +
                                               "; refusing to use it (choose another path with --state-file)")
          << c.name;
    }
  }
}

TEST(StateFileGuard, RemovesOnlyLeftoversOfItsOwnSaves) {
  test_support::TempDir dir("state-guard");
  const fs::path state = dir.path() / "state.json";
  // Two names fit the pattern. The others miss it by one trait each: three characters after the
  // dash, seven characters, another base name, or no ".tmp-" part.
  for (const char* name : {"state.json", "state.json.tmp-Ab12Cd", "state.json.tmp-zzzzzz", "state.json.tmp-abc",
                           "state.json.tmp-abcdefg", "other.json.tmp-Ab12Cd", "state.json.bak"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  test_support::LogCapture log;
  ASSERT_TRUE(prepare_state_file(state.string(), log.fn()));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"state.json", "state.json.tmp-abc", "state.json.tmp-abcdefg",
                                         "other.json.tmp-Ab12Cd", "state.json.bak"}));
  // One line for each file removed, and none for the files passed over.
  EXPECT_EQ(log.count("dispatcher: removed stale temporary file "), 2);
}

}  // namespace
}  // namespace tolvo
