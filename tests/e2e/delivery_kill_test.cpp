// SIGKILL at random moments of the dispatcher and of the slots' listeners,
// each restarted at once, while requests arrive and agents finish their work:
// nothing acknowledged is lost, nothing is delivered twice, and no slot is
// handed a second issue while its agent still works on one.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/e2e_support.hpp"
#include "fakes/forgejo.hpp"
#include "fakes/relay.hpp"
#include "platform/http_client.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Child;
using Clock = std::chrono::steady_clock;

constexpr int slot_count = 2;
constexpr int request_count = 40;
constexpr int kill_count = 24;

std::string slot_name(int i) { return "tolvo-slot-" + std::to_string(i + 1); }

class KillRig {
 public:
  KillRig() {
    env_ = {"HOME=" + base_.string(), "TOLVO_CREDENTIALS_PATH=" + (base_ / "credentials.json").string()};
    dispatcher_port_ = e2e::free_port();
    for (int i = 0; i < slot_count; ++i) listener_ports_.push_back(e2e::free_port());
    if (!relay_.start()) std::abort();
  }
  ~KillRig() {
    for (auto& l : listeners_) l.reset();
    dispatcher_.reset();
    relay_.stop();
  }

  e2e::ChildOptions command(std::vector<std::string> args) const {
    args.insert(args.begin(), TOLVO_BINARY);
    return {.argv = std::move(args),
            .output_dir = base_,
            .env = env_,
            .env_drop = {"FORGEJO_TOKEN=", "MATRIX_TOKEN=", "MATRIX_BOT_TOKEN=", "MATRIX_SYNC_TOKEN="}};
  }

  void start_dispatcher() {
    std::vector<std::string> args = {"dispatcher", "run", "--relay", relay_.base_url(), "--forgejo-url",
                                     forgejo_.url(), "--forgejo-token", "kill-test-token", "--port",
                                     std::to_string(dispatcher_port_), "--state-file",
                                     (base_ / "state.json").string(), "--repo", "o/r", "--allow-any-commenter"};
    for (int i = 0; i < slot_count; ++i) {
      args.push_back("--slot");
      args.push_back(slot_name(i) + "=http://127.0.0.1:" + std::to_string(listener_ports_[i]));
    }
    dispatcher_ = std::make_unique<Child>(command(args));
    const HttpClient client(std::chrono::seconds(2));
    ASSERT_TRUE(e2e::eventually([&] {
      auto answer = client.get(dispatcher_url("/healthz"));
      return !dispatcher_->running() || (answer && answer->status == 200);
    }));
    ASSERT_TRUE(dispatcher_->running()) << dispatcher_->err();
  }

  void start_listener(int i) {
    const std::string port = std::to_string(listener_ports_[i]);
    listeners_[i] = std::make_unique<Child>(command(
        {"agent", "wakeup", "--all", "--relay", relay_.base_url(), "--slot", slot_name(i), "--port", port,
         "--log-file", log_path(i), "--dispatcher-url", dispatcher_url(""), "--url",
         "http://127.0.0.1:" + port + "/wakeup"}));
    ASSERT_NE(listeners_[i]->wait_ready(), 0) << listeners_[i]->err();
  }

  void kill_dispatcher() {
    dispatcher_->signal(SIGKILL);
    dispatcher_->wait_exit();
    earlier_dispatchers_ += dispatcher_->err() + "--- killed\n";
    start_dispatcher();
  }
  void kill_listener(int i) {
    listeners_[i]->signal(SIGKILL);
    listeners_[i]->wait_exit();
    start_listener(i);
  }

  std::string dispatcher_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(dispatcher_port_) + path;
  }
  std::string log_path(int i) const { return (base_ / (slot_name(i) + ".log")).string(); }
  std::vector<fakes::RecordedComment> comments() const { return forgejo_.comments(); }
  // `user` writes the comment at the forge, where the dispatcher confirms it.
  void write_comment(std::int64_t issue, const std::string& user, const std::string& text) {
    forgejo_.add_comment("o/r", issue, user, text);
  }
  // What every dispatcher of the run wrote, the killed ones first.
  std::string dispatcher_err() const { return earlier_dispatchers_ + (dispatcher_ ? dispatcher_->err() : ""); }

 private:
  e2e::TempDir scratch_{"tolvo-kill"};
  const fs::path base_ = scratch_.path();
  std::vector<std::string> env_;
  int dispatcher_port_ = 0;
  std::vector<int> listener_ports_;
  fakes::FakeRelay relay_;
  fakes::FakeForgejo forgejo_{{"o/r"}};
  std::unique_ptr<Child> dispatcher_;
  std::string earlier_dispatchers_;
  std::unique_ptr<Child> listeners_[slot_count];
};

// The agents of the slots: each follows its WAKEUP log, works a little on a
// dispatch and reports done. A dispatch for another issue while the agent
// has not yet said done is a double booking.
class Agents {
 public:
  explicit Agents(KillRig& rig) : rig_(rig), client_(std::chrono::seconds(2)) {}

  // One pass: read what the logs gained, then finish work held long enough.
  // The test reads the tallies from its own thread meanwhile.
  void step() {
    std::lock_guard lock(mu_);
    for (int i = 0; i < slot_count; ++i) read_log(i);
    for (int i = 0; i < slot_count; ++i) maybe_finish(i);
  }

  bool idle() const {
    std::lock_guard lock(mu_);
    for (const auto& slot : slots_)
      if (slot.issue != 0) return false;
    return true;
  }
  std::map<std::int64_t, int> deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  std::map<std::string, int> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  int double_booked() const {
    std::lock_guard lock(mu_);
    return double_booked_;
  }

 private:
  struct Slot {
    std::size_t offset = 0;
    std::int64_t issue = 0;   // held work, 0: none
    bool finishing = false;   // the agent has begun to report it done
    Clock::time_point since;
  };

  void read_log(int i) {
    Slot& slot = slots_[i];
    const std::string text = e2e::slurp(rig_.log_path(i));
    while (slot.offset < text.size()) {
      const auto end = text.find('\n', slot.offset);
      if (end == std::string::npos) break;
      const std::string line = text.substr(slot.offset, end - slot.offset);
      slot.offset = end + 1;
      if (!line.starts_with("WAKEUP ")) continue;
      const Json message = Json::parse(line.substr(7), nullptr, false);
      if (!message.is_object() || message.value("event", "") != "dispatch") continue;
      const std::int64_t issue = message.value("issue", std::int64_t{0});
      ++deliveries_[issue];
      ++ids_[message.value("dispatch_id", std::string())];
      if (slot.issue != 0 && !slot.finishing && slot.issue != issue) ++double_booked_;
      slot = Slot{slot.offset, issue, false, Clock::now()};
    }
  }

  // `agent done`, made safe to repeat: only while the dispatcher still has the
  // slot on that issue (a lost answer is asked again after a restart).
  void maybe_finish(int i) {
    Slot& slot = slots_[i];
    if (slot.issue == 0 || Clock::now() - slot.since < std::chrono::milliseconds(150)) return;
    slot.finishing = true;
    auto view = client_.get(rig_.dispatcher_url("/slots"));
    if (!view || view->status != 200) return;
    const Json state = Json::parse(view->body, nullptr, false);
    const Json& mine = state["slots"][slot_name(i)];
    if (mine.value("status", "") != "busy" || mine.value("assigned_issue", std::int64_t{0}) != slot.issue) {
      slot.issue = 0;
      return;
    }
    auto freed = client_.post_json(rig_.dispatcher_url("/slot/free"), Json{{"slot", slot_name(i)}}.dump());
    if (freed && freed->status == 200) slot.issue = 0;
  }

  KillRig& rig_;
  const HttpClient client_;
  mutable std::mutex mu_;
  Slot slots_[slot_count];
  std::map<std::int64_t, int> deliveries_;
  std::map<std::string, int> ids_;
  int double_booked_ = 0;
};

TEST(DeliveryUnderKills, NothingAcknowledgedLostNothingTwiceNoSlotDoubleBooked) {
  KillRig rig;
  rig.start_dispatcher();
  for (int i = 0; i < slot_count; ++i) rig.start_listener(i);
  if (HasFatalFailure()) return;

  std::mutex mu;
  std::set<std::int64_t> acknowledged;
  std::atomic<bool> requests_done{false};
  std::atomic<bool> agents_stop{false};
  Agents agents(rig);

  std::thread requests([&] {
    std::mt19937 random(7);
    const HttpClient client(std::chrono::seconds(10));
    for (std::int64_t issue = 1; issue <= request_count; ++issue) {
      const std::string text = "/claude work on " + std::to_string(issue);
      rig.write_comment(issue, "alice", text);
      const Json event{{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue}, {"user", "alice"},
                       {"title", "Issue " + std::to_string(issue)}, {"comment", text}};
      auto answer = client.post_json(rig.dispatcher_url("/wakeup"), event.dump());
      if (answer && answer->status == 200) {
        std::lock_guard lock(mu);
        acknowledged.insert(issue);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(50, 250)(random)));
    }
    requests_done = true;
  });
  std::thread agent_loop([&] {
    while (!agents_stop) {
      agents.step();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The kills, at random moments while the requests come in.
  std::mt19937 random(20);
  int kills = 0;
  for (; kills < kill_count; ++kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(50, 400)(random)));
    const int victim = std::uniform_int_distribution(0, 3)(random);
    if (victim < 2) {
      rig.kill_dispatcher();
    } else {
      rig.kill_listener(victim - 2);
    }
    if (HasFatalFailure()) break;
  }
  requests.join();

  // Then quiet: every acknowledged request reaches a slot and is finished.
  // The limit only guards a hang (unreachable slots are asked with back-off).
  const auto settled = [&] {
    const auto delivered = agents.deliveries();
    std::lock_guard lock(mu);
    for (const auto issue : acknowledged)
      if (!delivered.contains(issue)) return false;
    return agents.idle();
  };
  const auto limit = Clock::now() + std::chrono::minutes(3);
  while (!settled() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agents_stop = true;
  agent_loop.join();

  const auto delivered = agents.deliveries();
  int lost = 0, duplicated = 0;
  for (const auto issue : acknowledged) lost += !delivered.contains(issue);
  for (const auto& [issue, times] : delivered) duplicated += times > 1;
  int ids_twice = 0;
  for (const auto& [id, times] : agents.ids()) ids_twice += !id.empty() && times > 1;
  std::map<std::int64_t, int> picked_up;
  for (const auto& comment : rig.comments())
    if (comment.body.starts_with("Picked up by")) ++picked_up[comment.issue];
  int acknowledged_twice = 0;
  for (const auto& [issue, times] : picked_up) acknowledged_twice += times > 1;

  RecordProperty("kills", kills);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("delivered", static_cast<int>(delivered.size()));
  EXPECT_GE(kills, 20);
  EXPECT_GT(acknowledged.size(), 0u);
  EXPECT_EQ(lost, 0) << rig.dispatcher_err();
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(ids_twice, 0);
  EXPECT_EQ(agents.double_booked(), 0);
  EXPECT_EQ(acknowledged_twice, 0);
}

}  // namespace
}  // namespace tolvo
