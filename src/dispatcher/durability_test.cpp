// The dispatcher never acknowledges a queued request its state file does not
// hold: on a full or read-only file system it answers 500, posts no "queued"
// comment, and still serves the request from memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/dispatcher_harness.hpp"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using test_support::Harness;
using test_support::HarnessOptions;
using test_support::slot_name;

const std::string queued_comment =
    "All slots are currently busy \u2014 your request has been queued and will be picked up "
    "when one becomes available.";

// A small tmpfs of its own; unmounted when the test ends.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  // Writes a file until the file system has no room left.
  void fill() {
    const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
  }
  void make_room() { ::unlink((path_ + "/filler").c_str()); }
  bool remount(bool read_only) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs",
                   MS_REMOUNT | (read_only ? MS_RDONLY : 0), "size=64k") == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

enum class Breakage { full, read_only };

TEST(SaveFailure, QueuedRequestIsNotAcknowledgedButStillServed) {
  for (const Breakage breakage : {Breakage::full, Breakage::read_only}) {
    SCOPED_TRACE(breakage == Breakage::full ? "full file system" : "read-only file system");
    HarnessOptions options;
    options.slots = 1;
    options.start = false;
    Harness h(options);
    SmallFileSystem disk(h.dir + "/small");
    if (!disk.mounted())
      GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why()
                   << "); needs root or CAP_SYS_ADMIN";
    h.state_path = disk.path() + "/state.json";
    h.start();

    ASSERT_EQ(h.comment("o/r", 1, "/claude first").status, 200);
    ASSERT_TRUE(h.busy_on("o/r", 1));
    const auto saved_before = h.state_text();
    ASSERT_TRUE(saved_before);

    if (breakage == Breakage::full) {
      disk.fill();
    } else {
      ASSERT_TRUE(disk.remount(true)) << std::strerror(errno);
    }
    // Queued, then updated: neither is acknowledged.
    const auto queued = h.comment("o/r", 2, "/claude second");
    EXPECT_EQ(queued.status, 500);
    EXPECT_EQ(queued.body, "request not saved\n");
    EXPECT_EQ(h.comment("o/r", 2, "/claude second, better").status, 500);
    EXPECT_EQ(h.matrix("!room:x", "chat").status, 500);
    EXPECT_EQ(h.forgejo.comments().size(), 1u);  // the first pick-up only
    EXPECT_EQ(h.logs.count("dispatcher: save: write failed: "), 3);
    EXPECT_EQ(h.logs.count("dispatcher: not acknowledging queued issue=2 repo=o/r: state file not saved: "), 2);
    EXPECT_EQ(h.logs.count("dispatcher: queued "), 0);
    EXPECT_EQ(h.state_text(), saved_before);

    // Held in memory all the same: the freed slot takes it.
    ASSERT_EQ(h.dispatcher->queueSnapshot().size(), 2u);
    ASSERT_EQ(h.free_slot(slot_name(1)).status, 200);
    h.dispatcher->waitIdle();
    EXPECT_TRUE(h.busy_on("o/r", 2));
    const auto messages = h.fake(slot_name(1)).parsed_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["intent"], "second, better");
    ASSERT_EQ(h.forgejo.comments().size(), 2u);
    EXPECT_THAT(h.forgejo.comments()[1].body, HasSubstr("I'll get started on: second, better"));

    // With room again, a queued request is saved before it is acknowledged.
    if (breakage == Breakage::full) {
      disk.make_room();
    } else {
      ASSERT_TRUE(disk.remount(false)) << std::strerror(errno);
    }
    ASSERT_EQ(h.comment("o/r", 3, "/claude third").status, 200);
    const auto comments = h.forgejo.comments();
    ASSERT_EQ(comments.size(), 3u);
    EXPECT_EQ(comments[2].body, queued_comment);
    auto state = decode_state(*h.state_text());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->queue.size(), 2u);  // the chat request and issue 3
    EXPECT_EQ(state->queue[1].Evt.issue, 3);
    h.stop();
  }
}

}  // namespace
}  // namespace tolvo
