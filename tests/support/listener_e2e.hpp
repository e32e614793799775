// The fixture of the listener's end-to-end tests: the built binary run as
// `agent wakeup` in a slot worktree under a scratch directory, against the
// relay stand-in on loopback.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/relay.hpp"
#include "support/e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvo::test_support {

class ListenerE2E : public ::testing::Test {
 protected:
  // A slot worktree whose port is free now.
  struct Worktree {
    std::filesystem::path dir;  // tolvo-slot-N/src
    std::string slot;           // tolvo-slot-N
    int port = 0;               // N + 19998
  };

  void SetUp() override {
    ASSERT_FALSE(base_.empty());
    ASSERT_TRUE(relay_.start());
  }

  void TearDown() override {
    process_.reset();
    relay_.stop();
    for (const auto& path : cleanup_) std::filesystem::remove(path);
  }

  // tolvo-slot-N with N + 19998 unused; its default log file in /tmp is
  // removed after the test.
  Worktree slot_worktree() {
    Worktree tree;
    tree.port = e2e::free_port();
    tree.slot = "tolvo-slot-" + std::to_string(tree.port - 19998);
    tree.dir = base_ / tree.slot / "src";
    std::filesystem::create_directories(tree.dir);
    remove_after(default_log(tree.slot));
    return tree;
  }

  static std::string default_log(const std::string& slot) { return "/tmp/wakeup-" + slot + ".log"; }
  void remove_after(std::string path) { cleanup_.push_back(std::move(path)); }

  // `agent wakeup --relay <stand-in>` followed by `args`, in `cwd`. The
  // credentials store is a missing file, so no chat bridge reaches beyond
  // loopback. Replaces the process of an earlier start.
  e2e::Child& start_listener(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::vector<std::string> full{TOLVO_BINARY, "agent", "wakeup", "--relay", relay_.base_url()};
    full.insert(full.end(), args.begin(), args.end());
    process_.reset();
    process_ = std::make_unique<e2e::Child>(e2e::ChildOptions{
        .argv = full,
        .cwd = cwd,
        .output_dir = base_,
        .env = {"HOME=" + base_.string(), "TOLVO_CREDENTIALS_PATH=" + (base_ / "none.json").string()}});
    return *process_;
  }

  TempDir scratch_{"listener-e2e"};
  const std::filesystem::path base_ = scratch_.path();
  fakes::FakeRelay relay_;
  std::unique_ptr<e2e::Child> process_;
  std::vector<std::string> cleanup_;
};

}  // namespace tolvo::test_support
