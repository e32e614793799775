// The dispatcher service: slot states and the queue under one lock, the routing
// of requests to slots, event intake and the HTTP endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "dispatcher/commenter.hpp"
#include "dispatcher/health.hpp"
#include "dispatcher/own_accounts.hpp"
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
  // Accounts of this program, whose commands are never obeyed; null: none.
  std::shared_ptr<const OwnAccounts> own_accounts;
  // Chat requests posted to /wakeup: callers that `callers` takes for the
  // operator (null: loopback only), senders as `matrix_allowed` admits them
  // for the account `matrix_own_id` (null: nobody).
  std::shared_ptr<const CallerPolicy> callers;
  std::shared_ptr<const MatrixAllowList> matrix_allowed;
  std::string matrix_own_id;
  LogFn log = process_log();
  std::chrono::milliseconds slot_timeout{5000};  // per call to a slot
  std::shared_ptr<DispatcherHealth> health;      // null: a board of its own
  // When an unreachable slot is asked again: after `first`, doubling up to
  // `longest`; a slot that answers under another name, every `wrong_slot`.
  struct ProbeTimes {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{30000};
    std::chrono::milliseconds wrong_slot{300000};
  } probe;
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

  // State file. A busy slot whose listener does not answer stays busy (shown
  // unreachable) until it answers or is freed; messages saved in flight are
  // sent again.
  void load();
  // Writes slots, in-flight messages and queue to the state file; a failure
  // is logged here and returned, so that nothing is sent or acknowledged that
  // the file does not hold.
  Result<void> save();

  // Slot calls. `reachable`, when given, tells how a failed check failed.
  Result<void> verifySlotIdentity(const SlotConfig& slot, Reachable* reachable = nullptr) const;
  // How a failed post failed.
  enum class PostFailure {
    unknown,        // a time-out or a broken connection: the message may have arrived
    not_connected,  // the connection was never made: nothing was sent
    refused,        // the slot answered with an error
  };
  Result<void> postToSlot(const SlotConfig& slot, const std::string& message,
                          PostFailure* failure = nullptr) const;
  // With a non-empty `dispatch_id`, the message carries it: a listener writes
  // each id once, however often it is sent.
  std::string dispatchMsg(const std::string& intent, const std::string& slot_name,
                          const wakeupEvent& event, const std::string& dispatch_id = "") const;

  // Routing. Every message to a slot is saved before it is sent. Fails, with
  // nothing sent, commented or changed, when the state file cannot take it.
  // `comment_at`: the forge's time of the comment that asked, when known.
  Result<void> dispatchIssue(const std::string& intent, const wakeupEvent& event,
                             const Timestamp& comment_at = {});
  void tryDrainQueue();
  // Runs tryDrainQueue as a background task and returns at once.
  void start_drain();

  // Intake.
  Result<void> handleIssueComment(const wakeupEvent& event);
  Result<void> handleMatrixMessage(const wakeupEvent& event);
  Result<void> handlePullRequestClosed(const wakeupEvent& event);
  // Stops the slot working on the issue. With `before` (a confirmed stop),
  // only work asked for before that forge time is stopped, and a queued
  // request for the issue asked for before it is dropped too. The stop is
  // saved before it is sent; fails, with nothing sent or changed, when the
  // state file cannot take it.
  Result<void> stopSlotForIssue(const std::string& repo, std::int64_t issue,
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
  OrderedJson status_json(SysTime now) const;
  DispatcherHealth& health() const { return *health_; }
  // Installs every route on `server`.
  void Router(HttpServer& server);

  // Shutting down: from now on nothing new is sent to a slot and no comment is
  // posted; calls already under way are left to finish or be cut off.
  void close();
  bool closed() const { return closed_.load(); }

  // For tests and the operator views: copies taken under the lock.
  std::map<std::string, slotState> slot_snapshot() const;
  std::vector<queuedWork> queue_snapshot() const;
  // Blocks until no background task is running.
  void wait_idle();

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    slotState state;
    // Saved before it is sent; cleared once the slot took it or definitely
    // refused it.
    std::optional<inFlight> in_flight;
    bool calling = false;          // a thread is calling the slot; others wait
    bool maybe_delivered = false;  // an earlier send of in_flight may have arrived
    int failures = 0;              // calls failed in a row, for the back-off
    Clock::time_point next_probe{};
  };
  using Key = std::tuple<std::string, std::int64_t>;  // (repository in lower case, issue)
  static Key key_of(const std::string& repo, std::int64_t issue);
  // What became of one request: where it went, or that it was queued.
  enum class Outcome { none, sticky, pr_owner, free_slot, queued, updated, drained };
  struct Routed {
    Outcome outcome = Outcome::none;
    std::string slot;
    std::size_t queue_length = 0;  // after queueing
  };
  // How a send ended.
  enum class Delivery { taken, refused, held, not_saved };

  void log(std::string_view message) const { log_(message); }
  // Whether the author of a /claude comment may act on its repository; a
  // refusal is logged here. Makes a request to Forgejo unless the answer is
  // cached: never call it with mu held.
  bool commenter_may_trigger(const wakeupEvent& event);
  // Intake checks, each logging its refusal: the event names the configured
  // repository; the author is not one of this program's accounts; the forge
  // shows the comment (then `event` is rewritten from what it shows).
  bool for_configured_repo(const wakeupEvent& event);
  bool from_own_account(const wakeupEvent& event);
  std::optional<ConfirmedComment> confirm_comment(wakeupEvent& event, const ClaudeCommand& command);
  bool chat_request_admitted(const HttpRequest& request, const wakeupEvent& event);
  // Records a comment as acted on; false when it already was. The record is
  // saved by the save of what the comment causes; when that save fails, the
  // comment is released and counts as not acted on.
  bool claim_comment(std::int64_t id);
  void release_comment(std::int64_t id);
  ForgejoCommenter& commenter_for(const std::string& slot_name) const;
  // Slots in search order; callers hold mu.
  std::vector<Slot*> search_order();
  // Free, reachable, and nobody calling it: may take new work.
  bool is_free(const Slot& slot) const;
  // One operation per (repository, issue) at a time: requests, stops, drains
  // and re-sends of the same issue see each other's outcome.
  void claim(const Key& key);
  bool try_claim(const Key& key);  // callers hold mu
  void unclaim(const Key& key);
  // Under mu: choosing a slot.
  Slot* sticky_slot(const wakeupEvent& event);
  Slot* pr_owner_slot(const wakeupEvent& event);
  Slot* next_free_slot(const std::set<std::string>& passed_over);
  Result<void> route(const std::string& intent, const wakeupEvent& event, const Timestamp& comment_at);
  Routed enqueue(const std::string& intent, const wakeupEvent& event, const Timestamp& comment_at);
  // stopSlotForIssue; true when a slot or the queue changed (and was saved).
  Result<bool> stop_work(const std::string& repo, std::int64_t issue,
                         const std::optional<Timestamp>& before);
  // The identity check of a slot the caller marked `calling`, without mu;
  // a failure is noted in the slot's reachability.
  Result<void> check_identity(std::unique_lock<std::mutex>& lock, Slot& slot);
  // With `slot` marked `calling` and its new state applied: saves `message` as
  // the slot's in-flight message, then sends it without mu. On `not_saved`
  // and `refused` the slot is put back to `before`; the caller releases it.
  // `why` tells what went wrong.
  Delivery deliver(std::unique_lock<std::mutex>& lock, Slot& slot, inFlight message,
                   const slotState& before, std::string& why);
  std::string message_for(const Slot& slot, const inFlight& message) const;
  std::string new_dispatch_id();
  // Under mu: how reachable a slot is after a call.
  void note_reachable(Slot& slot, bool end_back_off);
  void note_unreachable(Slot& slot, Reachable how, const Error& why);
  // Records a delivery (the save that also claims the acknowledgement), then
  // logs and comments without mu.
  void acknowledge_delivery(std::unique_lock<std::mutex>& lock, const Routed& routed,
                            const queuedWork& work);
  void acknowledge(const Routed& routed, const std::string& intent, const wakeupEvent& event,
                   bool comment = true);
  // Saves the state after a refused message was put back; a failure pauses
  // dispatching until a save succeeds.
  void save_release();
  void pause();  // callers hold mu
  // The prober: asks unreachable slots again with back-off and sends held
  // messages again; a slot that answers again starts a queue drain.
  void probe_loop(std::stop_token stop);
  void probe(std::unique_lock<std::mutex>& lock, Slot& slot);
  void start_background(std::function<void()> task);
  std::string redact_tokens(std::string text, const SlotConfig& slot) const;

  const std::string selfURL;
  const std::string matrixBotToken;
  const std::shared_ptr<ForgejoCommenter> commenter;
  const std::shared_ptr<CommenterPermissions> permissions;
  const std::string repo;
  const std::shared_ptr<EventConfirmation> confirmation;
  const std::shared_ptr<const OwnAccounts> own_accounts;
  const std::shared_ptr<const CallerPolicy> callers;
  const std::shared_ptr<const MatrixAllowList> matrix_allowed;
  const std::string matrix_own_id;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  const HttpClient client;
  const std::string stateFile;
  const LogFn log_;
  const std::shared_ptr<DispatcherHealth> health_;

  const DispatcherConfig::ProbeTimes probe_times;

  mutable std::mutex mu;              // guards slot states, queue, claims, rng, paused
  std::condition_variable settled;    // a claim ended or a slot call ended (with mu)
  std::map<std::string, Slot> slots;  // the map itself never changes after construction
  std::list<queuedWork> queue;
  std::set<Key> claims;
  std::minstd_rand rng;
  std::mt19937_64 id_rng;
  // A refused message was put back but the file still holds it in flight:
  // nothing is sent until a save succeeds.
  bool paused = false;

  std::mutex save_mu;  // one save at a time, snapshot and write together

  // Not under mu: intake reads them while a dispatch may hold mu for seconds.
  mutable std::mutex acted_mu;
  ActedOnComments acted_on;

  std::atomic<bool> closed_{false};

  std::condition_variable_any probe_wake;  // with mu
  std::uint64_t probe_epoch = 0;           // counts changes the prober should see (with mu)

  std::mutex tasks_mu;
  std::condition_variable tasks_done;
  int tasks_running = 0;

  std::jthread prober;  // last: the destructor stops it before anything else goes
};

std::unique_ptr<Dispatcher> NewDispatcher(DispatcherConfig config);

// The lane of the routes that call Forgejo and the slots (/wakeup, /broadcast):
// a flood of events waits its turn there instead of taking the threads and
// descriptors that the slot and operator routes need.
const std::shared_ptr<const HandlerLane>& forge_and_slot_calls();

}  // namespace tolvo
