// The dispatcher service: slot states and the queue under one lock, the routing
// of requests to slots, event intake and the HTTP endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "dispatcher/commenter.hpp"
#include "dispatcher/health.hpp"
#include "dispatcher/confirmation.hpp"
#include "dispatcher/permissions.hpp"
#include "dispatcher/state.hpp"
#include "matrix/allow_list.hpp"
#include "model/records.hpp"
#include "platform/caller_policy.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace tolvo {

inline constexpr std::string_view no_specific_instructions = "(no specific instructions)";
// Every endpoint reads at most this much of a body.
inline constexpr std::size_t dispatcher_body_limit = 65536;

// What `dispatcher run` fills from its flags.
struct DispatcherConfig {
  std::string self_url;          // sent to slots as "dispatcher_url"
  std::string matrix_bot_token;  // forwarded in Matrix dispatch messages; may be empty
  std::vector<SlotConfig> slots;
  std::shared_ptr<ForgejoCommenter> commenter;  // the dispatcher's own account; required
  // Who may start, follow up or stop work with a /claude comment; null: any
  // commenter (`dispatcher run --allow-any-commenter`).
  std::shared_ptr<CommenterPermissions> permissions;
  std::string state_file;                       // empty: no persistence
  // The one repository whose forge events are acted on; empty: any.
  std::string repo;
  // Asks the forge whether the comment or the closed pull request behind an
  // event exists; null: events are believed as sent (--trust-events).
  std::shared_ptr<EventConfirmation> confirmation;
  // Accounts of this program, whose commands are never obeyed.
  OwnAccounts own_accounts;
  // Chat requests posted to /wakeup: callers as `callers` admits them (null:
  // loopback only), senders as `matrix_allowed` does for the account
  // `matrix_own_id` (null: nobody).
  std::shared_ptr<const CallerPolicy> callers;
  std::shared_ptr<const MatrixAllowList> matrix_allowed;
  std::string matrix_own_id;
  LogFn log = process_log();
  std::chrono::milliseconds slot_timeout{5000};  // per call to a slot
  std::shared_ptr<DispatcherHealth> health;      // null: a board of its own
};

// (intent, stop, found) of a comment text.
struct ClaudeCommand {
  std::string intent;
  bool stop = false;
  bool found = false;
  friend bool operator==(const ClaudeCommand&, const ClaudeCommand&) = default;
};
ClaudeCommand parseClaudeCommand(std::string_view text);

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherConfig config);
  // Waits for the background queue drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // State file.
  void load();
  // Writes slots and queue to the state file; a failure is logged here and
  // returned, so that nothing is acknowledged that the file does not hold.
  Result<void> save();

  // Slot calls.
  Result<void> verifySlotIdentity(const SlotConfig& slot) const;
  Result<void> postToSlot(const SlotConfig& slot, const std::string& message) const;
  std::string dispatchMsg(const std::string& intent, const std::string& slot_name,
                          const wakeupEvent& event) const;

  // Routing.
  // Fails when the request was queued but the state file could not take it:
  // the entry stays in memory and is served, but it is not acknowledged.
  // `comment_at`: the forge's time of the comment that asked, when known.
  Result<void> dispatchIssue(const std::string& intent, const wakeupEvent& event,
                             const Timestamp& comment_at = {});
  void tryDrainQueue();
  // Runs tryDrainQueue as a background task and returns at once.
  void startDrain();

  // Intake.
  Result<void> handleIssueComment(const wakeupEvent& event);
  Result<void> handleMatrixMessage(const wakeupEvent& event);
  void handlePullRequestClosed(const wakeupEvent& event);
  // Stops the slot working on the issue. With `before` (a confirmed stop),
  // only work asked for before that forge time is stopped, and a queued
  // request for the issue asked for before it is dropped too. True when a
  // slot or the queue changed (and the state file was saved).
  bool stopSlotForIssue(const std::string& repo, std::int64_t issue,
                        const std::optional<Timestamp>& before = std::nullopt);

  // HTTP handlers.
  HttpResponse HandleWakeup(const HttpRequest& request);
  HttpResponse HandleSlotFree(const HttpRequest& request);
  HttpResponse HandleSlotOpenedPR(const HttpRequest& request);
  HttpResponse HandleSlots(const HttpRequest& request);
  HttpResponse HandleQueue(const HttpRequest& request);
  HttpResponse HandleBroadcast(const HttpRequest& request);
  HttpResponse HandleStatus(const HttpRequest& request);  // status_route.cpp
  // The body of GET /status at `now`.
  OrderedJson statusJson(SysTime now) const;
  DispatcherHealth& health() const { return *health_; }
  // Installs every route on `server`.
  void Router(HttpServer& server);

  // Shutting down: from now on nothing new is sent to a slot and no comment is
  // posted; calls already under way are left to finish or be cut off.
  void close();
  bool closed() const { return closed_.load(); }

  // For tests and the operator views: copies taken under the lock.
  std::map<std::string, slotState> slotSnapshot() const;
  std::vector<queuedWork> queueSnapshot() const;
  // Blocks until no background task is running.
  void waitIdle();

 private:
  // A queue entry; `draining` while a drain sends it to its reserved slot.
  struct QueueEntry {
    queuedWork work;
    bool draining = false;
  };
  struct Slot {
    slotState state;
    bool reserved = false;  // chosen by a drain that has not finished yet
  };
  using Key = std::tuple<std::string, std::int64_t>;  // (repository in lower case, issue)
  static Key keyOf(const std::string& repo, std::int64_t issue);
  // What became of one request: where it went, or that it was queued.
  enum class Outcome { none, sticky, pr_owner, free_slot, queued, updated };
  struct Routed {
    Outcome outcome = Outcome::none;  // none: the chosen slot could not be reached
    std::string slot;
    std::size_t queue_length = 0;  // after queueing
  };

  void log(std::string_view message) const { log_(message); }
  // Whether the author of a /claude comment may act on its repository; a
  // refusal is logged here. Makes a request to Forgejo unless the answer is
  // cached: never call it with mu held.
  bool commenterMayTrigger(const wakeupEvent& event);
  // Intake checks, each logging its refusal: the event names the configured
  // repository; the author is not one of this program's accounts; the forge
  // shows the comment (then `event` is rewritten from what it shows).
  bool forConfiguredRepo(const wakeupEvent& event);
  bool fromOwnAccount(const wakeupEvent& event);
  std::optional<ConfirmedComment> confirmComment(wakeupEvent& event, const ClaudeCommand& command);
  bool chatRequestAdmitted(const HttpRequest& request, const wakeupEvent& event);
  // Records a comment as acted on; false when it already was.
  bool claimComment(std::int64_t id);
  ForgejoCommenter& commenterFor(const std::string& slot_name) const;
  // Slots in search order; callers hold mu.
  std::vector<Slot*> searchOrder();
  bool isFree(const Slot& slot) const;
  bool keyDraining(const Key& key) const;
  // Takes mu once no drain is handing out an entry for `key`, so that a
  // request or stop for that issue sees the drain's outcome.
  std::unique_lock<std::mutex> lockAfterDrainOf(const Key& key);
  // The three steps of dispatchIssue: choosing and assigning a slot (callers
  // hold mu), then acknowledging without mu.
  Slot* stickySlot(const wakeupEvent& event);
  Slot* prOwnerSlot(const wakeupEvent& event);
  Routed assign(const std::string& intent, const wakeupEvent& event, const Timestamp& comment_at);
  Routed enqueue(const std::string& intent, const wakeupEvent& event, const Timestamp& comment_at);
  void acknowledge(const Routed& routed, const std::string& intent, const wakeupEvent& event);
  void startBackground(std::function<void()> task);
  std::string redactTokens(std::string text, const SlotConfig& slot) const;
  // What the slot's listener last answered, for /status; empty when unknown.
  std::string slotReachability(const std::string& slot) const;

  const std::string selfURL;
  const std::string matrixBotToken;
  const std::shared_ptr<ForgejoCommenter> commenter;
  const std::shared_ptr<CommenterPermissions> permissions;
  const std::string repo;
  const std::shared_ptr<EventConfirmation> confirmation;
  const OwnAccounts ownAccounts;
  const std::shared_ptr<const CallerPolicy> callers;
  const std::shared_ptr<const MatrixAllowList> matrixAllowed;
  const std::string matrixOwnId;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  const HttpClient client;
  const std::string stateFile;
  const LogFn log_;
  const std::shared_ptr<DispatcherHealth> health_;

  mutable std::mutex mu;             // guards slot states, queue, reservations, rng
  std::condition_variable drained;   // a drain ended (with mu)
  std::map<std::string, Slot> slots;  // the map itself never changes after construction
  std::list<QueueEntry> queue;
  std::minstd_rand rng;

  std::mutex save_mu;  // one save at a time, snapshot and write together

  // Not under mu: intake reads them while a dispatch may hold mu for seconds.
  mutable std::mutex acted_mu;
  ActedOnComments actedOn;

  std::atomic<bool> closed_{false};

  std::mutex tasks_mu;
  std::condition_variable tasks_done;
  int tasks_running = 0;
};

std::unique_ptr<Dispatcher> NewDispatcher(DispatcherConfig config);

// The lane of the routes that call Forgejo and the slots (/wakeup, /broadcast):
// a flood of events waits its turn there instead of taking the threads and
// descriptors that the slot and operator routes need.
const std::shared_ptr<const HandlerLane>& forge_and_slot_calls();

}  // namespace tolvo
