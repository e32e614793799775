// Saved before sent: on a full or read-only file system no path of the
// dispatcher sends a slot anything, comments, or changes its state; the
// request is answered 500 so that its sender may try again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/dispatcher_harness.hpp"
#include "support/eventually.hpp"
#include "support/held_listener.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;
using test_support::Harness;
using test_support::HarnessOptions;
using test_support::slot_name;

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

// Root can mount; only a run without the right may skip, and CI runs as root.
#define MOUNT_OR_SKIP(disk)                                                                   \
  if (!(disk).mounted()) {                                                                    \
    if (::geteuid() == 0 || std::getenv("CI")) FAIL() << "cannot mount a tmpfs: " << (disk).why(); \
    GTEST_SKIP() << "cannot mount a tmpfs here (" << (disk).why() << "); needs root or CAP_SYS_ADMIN"; \
  }

// Two slots, the state file on a small disk of its own. Mount check first
// (MOUNT_OR_SKIP(rig.disk)), then start(), which also asks for o/r#1 and
// returns the answer's status.
struct SmallDiskRig {
  static HarnessOptions options() {
    HarnessOptions options;
    options.slots = 2;
    options.start = false;
    return options;
  }
  Harness h{options()};
  SmallFileSystem disk{h.dir + "/small"};

  int start() {
    h.state_path = disk.path() + "/state.json";
    h.start();
    return h.comment("o/r", 1, "/claude first").status;
  }
};

enum class Breakage { full, read_only };

struct Picture {
  std::vector<std::size_t> messages;  // per slot
  std::size_t comments = 0;
  std::optional<std::string> file;
  std::map<std::string, slotState> slots;
  std::vector<queuedWork> queue;
};

Picture picture(Harness& h) {
  Picture p;
  for (auto& fake : h.fakes) p.messages.push_back(fake->messages().size());
  p.comments = h.forgejo.comments().size();
  p.file = h.state_text();
  p.slots = h.dispatcher->slot_snapshot();
  p.queue = h.dispatcher->queue_snapshot();
  return p;
}

void expect_unchanged(const Picture& before, const Picture& after) {
  EXPECT_EQ(after.messages, before.messages);
  EXPECT_EQ(after.comments, before.comments);
  EXPECT_EQ(after.file, before.file);
  EXPECT_EQ(after.queue, before.queue);
  for (const auto& [name, slot] : before.slots) {
    const auto& now = after.slots.at(name);
    EXPECT_EQ(persist(now), persist(slot)) << name;
  }
}

std::string other_slot(Harness& h, const std::string& busy_repo, std::int64_t busy_issue) {
  const auto busy = h.busy_on(busy_repo, busy_issue);
  return busy == slot_name(1) ? slot_name(2) : slot_name(1);
}

// Every path that sends a slot something, with the file system broken just
// before it: answered 500 (a drain has no one to answer), nothing sent,
// nothing commented, nothing changed in memory or in the file.
TEST(SaveFailure, NothingIsSentCommentedOrChanged) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;      // after o/r#1 went to a slot
    std::function<void(Harness&)> after_break;  // with the file system broken
    std::function<int(Harness&)> act;           // the answer's status, or 0 for none
  };
  const auto nothing = [](Harness&) {};
  const auto two_busy_one_queued = [](Harness& h) {
    ASSERT_EQ(h.comment("o/r", 2, "/claude two").status, 200);
    ASSERT_EQ(h.comment("o/r", 3, "/claude three").status, 200);
  };
  const std::vector<Case> cases = {
      {"first dispatch", nothing, nothing, [](Harness& h) { return h.comment("o/r", 2, "/claude two").status; }},
      {"follow-up", nothing, nothing, [](Harness& h) { return h.comment("o/r", 1, "/claude more").status; }},
      {"PR-owner follow-up",
       [](Harness& h) {
         ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":")" + other_slot(h, "o/r", 1) + R"(","pr":9})").status, 200);
       },
       nothing, [](Harness& h) { return h.comment("o/r", 9, "/claude review").status; }},
      {"chat request", nothing, nothing, [](Harness& h) { return h.matrix("!room:x", "hello").status; }},
      {"queued", [](Harness& h) { ASSERT_EQ(h.comment("o/r", 2, "/claude two").status, 200); }, nothing,
       [](Harness& h) { return h.comment("o/r", 3, "/claude three").status; }},
      {"queue update", two_busy_one_queued, nothing,
       [](Harness& h) { return h.comment("o/r", 3, "/claude three, better").status; }},
      {"stop", nothing, nothing, [](Harness& h) { return h.comment("o/r", 1, "/claude stop").status; }},
      {"closed pull request", nothing, nothing,
       [](Harness& h) { return h.close_pr("o/r", 1).status; }},
      {"drain", two_busy_one_queued,
       [](Harness& h) {
         // Free in memory only (the report is taken, its save logged); the
         // drain it starts must not send what it cannot save.
         const auto freed = *h.busy_on("o/r", 2);
         h.fake(freed).done();
         ASSERT_EQ(h.free_slot(freed).status, 200);
         h.dispatcher->wait_idle();
       },
       [](Harness& h) {
         h.dispatcher->start_drain();
         h.dispatcher->wait_idle();
         return 0;
       }},
  };
  for (const Breakage breakage : {Breakage::full, Breakage::read_only}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (breakage == Breakage::full ? ", full" : ", read-only"));
      SmallDiskRig rig;
      MOUNT_OR_SKIP(rig.disk);
      ASSERT_EQ(rig.start(), 200);
      Harness& h = rig.h;
      SmallFileSystem& disk = rig.disk;
      c.arrange(h);
      if (breakage == Breakage::full) {
        disk.fill();
      } else {
        ASSERT_TRUE(disk.remount(true)) << std::strerror(errno);
      }
      c.after_break(h);
      const Picture before = picture(h);
      const int status = c.act(h);
      if (status != 0) EXPECT_EQ(status, 500);
      expect_unchanged(before, picture(h));
      EXPECT_GE(h.logs.count("dispatcher: save: write failed: "), 1);

      // With room again, the same request goes through.
      if (breakage == Breakage::full) {
        disk.make_room();
      } else {
        ASSERT_TRUE(disk.remount(false)) << std::strerror(errno);
      }
      const int again = c.act(h);
      if (again != 0) EXPECT_EQ(again, 200);
      const Picture after = picture(h);
      EXPECT_TRUE(after.messages != before.messages || after.comments != before.comments);
      h.stop();
    }
  }
}

// A confirmed comment counts as acted on only once the save of what it asks
// for went through: after a 500, the sender's second delivery of the very
// same comment is acted on.
TEST(SaveFailure, UnsavedCommentIsNotActedOn) {
  struct Case {
    std::string name;
    std::string text;
    std::function<bool(Harness&)> done;  // what the comment asked for happened
  };
  const std::vector<Case> cases = {
      {"request", "/claude two", [](Harness& h) { return h.busy_on("o/r", 2).has_value(); }},
      {"stop", "/claude stop", [](Harness& h) { return !h.busy_on("o/r", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDiskRig rig;
    MOUNT_OR_SKIP(rig.disk);
    ASSERT_EQ(rig.start(), 200);
    Harness& h = rig.h;
    SmallFileSystem& disk = rig.disk;
    const std::int64_t issue = c.name == "stop" ? 1 : 2;
    h.forgejo.add_comment("o/r", issue, "alice", c.text);
    const Json event = Harness::comment_event("o/r", issue, c.text);
    disk.fill();
    EXPECT_EQ(h.wakeup(event).status, 500);
    EXPECT_FALSE(c.done(h));
    disk.make_room();
    EXPECT_EQ(h.wakeup(event).status, 200);
    h.dispatcher->wait_idle();
    EXPECT_TRUE(c.done(h)) << h.logs.joined();
    EXPECT_EQ(h.logs.count("the forge shows no such comment"), 0);
    auto state = decode_state(h.state_text().value_or(""));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->acted_on.size(), 2u);
    h.stop();
  }
}

// A dispatch that the slot refuses after its save went through: putting it
// back needs a save too. While that cannot be saved, nothing is sent; the
// first save that succeeds resumes dispatching.
TEST(SaveFailure, UnsavedPutBackPausesDispatching) {
  const test_support::TempDir dir("tolvo-pause");
  SmallFileSystem disk(dir / "small");
  MOUNT_OR_SKIP(disk);
  test_support::HeldListener listener(slot_name(1));
  listener.hold();
  test_support::LogCapture logs;
  DispatcherConfig config;
  config.slots = {{slot_name(1), listener.url(), ""}};
  config.commenter = std::make_shared<HTTPCommenter>("http://127.0.0.1:1", "x",
                                                     std::make_shared<const HttpClient>());
  config.state_file = disk.path() + "/state.json";
  config.log = logs.fn();
  config.probe = {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::hours(1)};
  auto d = NewDispatcher(config);
  const wakeupEvent one{.event = "issue_comment", .repo = "o/r", .issue = 1};
  const wakeupEvent two{.event = "issue_comment", .repo = "o/r", .issue = 2};

  std::thread request([&] { EXPECT_FALSE(d->dispatchIssue("one", one)); });
  // Saved and on its way; the disk fills while the slot holds the message,
  // which it then refuses.
  listener.wait_for_bodies(1);
  EXPECT_THAT(*read_file(config.state_file), HasSubstr("\"in_flight\""));
  disk.fill();
  listener.answer(503);
  request.join();
  EXPECT_TRUE(logs.has("dispatcher: dispatching paused until the state file can be saved")) << logs.joined();
  // The file still holds the message in flight; memory has put it back.
  EXPECT_THAT(*read_file(config.state_file), HasSubstr("\"in_flight\""));
  EXPECT_EQ(d->slot_snapshot().at(slot_name(1)).Status, "free");
  EXPECT_TRUE(d->queue_snapshot().empty());

  listener.answer(200);
  EXPECT_FALSE(d->dispatchIssue("two", two));
  EXPECT_EQ(listener.bodies().size(), 1u);  // nothing sent while paused

  disk.make_room();
  // The slot refused, so it counts as unreachable until the prober hears it again.
  ASSERT_TRUE(eventually([&] { return d->slot_snapshot().at(slot_name(1)).reachable == Reachable::yes; }));
  EXPECT_TRUE(d->dispatchIssue("two", two));
  EXPECT_EQ(listener.bodies().size(), 2u);
  EXPECT_TRUE(logs.has("dispatcher: state file saved again; dispatching resumes"));
  EXPECT_EQ(logs.count("comment failed"), 1);  // the one delivery's acknowledgement
}

}  // namespace
}  // namespace tolvo
