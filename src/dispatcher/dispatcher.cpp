// Construction, the state file and the slot identity check.
#include "dispatcher/dispatcher.hpp"

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/service_thread.hpp"

namespace tolvo {
namespace {

// Loopback alone: no trusted network, no interface address.
std::shared_ptr<const CallerPolicy> loopback_only() {
  return std::make_shared<const CallerPolicy>(CallerPolicy::Options{
      .trusted = {}, .addresses = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); }});
}

}  // namespace

// A null own_accounts, callers, log or health is replaced here by a default, so the rest of the
// class can use those without a null check. The commenter gets no default, and commenter_for
// dereferences it, so it has to be set.
Dispatcher::Dispatcher(DispatcherConfig config)
    : selfURL(std::move(config.self_url)),
      matrixBotToken(std::move(config.matrix_bot_token)),
      commenter(std::move(config.commenter)),
      permissions(std::move(config.permissions)),
      repo(std::move(config.repo)),
      confirmation(std::move(config.confirmation)),
      own_accounts(config.own_accounts ? std::move(config.own_accounts) : std::make_shared<const OwnAccounts>()),
      callers(config.callers ? std::move(config.callers) : loopback_only()),
      matrix_allowed(std::move(config.matrix_allowed)),
      matrix_own_id(std::move(config.matrix_own_id)),
      client(config.slot_timeout),
      stateFile(std::move(config.state_file)),
      log_(config.log ? std::move(config.log) : process_log()),
      health_(config.health ? std::move(config.health) : std::make_shared<DispatcherHealth>()),
      probe_times(config.probe),
      rng(std::random_device{}()) {
  std::random_device seed;
  // The first 32-bit draw fills the high half and the second the low half: draws of 1 and 2 give
  // the seed 0x0000000100000002.
  id_rng.seed((std::uint64_t{seed()} << 32) ^ seed());
  // How the forge answered the confirmations shows in /status.
  if (confirmation) {
    // Captures its own reference to the health board, not `this`, because the confirmation object
    // is shared and may outlive the dispatcher.
    confirmation->on_forge_answer = [health = health_](bool answered, const std::string& error) {
      health->forgejo(answered, error);
    };
  }
  for (const auto& slot : config.slots) {
    Slot entry;
    entry.state.Config = slot;
    slots.insert_or_assign(slot.Name, std::move(entry));  // a repeated name: the later wins
  }
  // Slot commenters speak as the slot's own account; only an HTTP default
  // commenter tells us where Forgejo is and which client to share.
  if (auto* http = dynamic_cast<HTTPCommenter*>(commenter.get())) {
    // A slot without a token gets no entry here; commenter_for then falls back to the default
    // commenter.
    for (const auto& [name, slot] : slots) {
      const auto& token = slot.state.Config.Token;
      if (!token.empty())
        slotCommenters[name] = std::make_shared<HTTPCommenter>(http->BaseURL, token, http->Client);
    }
  }
  // Started last, since the thread works on this object: the slots and their commenters must be in
  // place before it runs.
  prober = std::jthread([this](std::stop_token stop) { probe_loop(stop); });
}

// The prober goes first because it can start queue drains. Waiting for idle before that could see
// a count of zero and then have a new task begin on an object being destroyed.
Dispatcher::~Dispatcher() {
  prober.request_stop();
  if (prober.joinable()) prober.join();
  wait_idle();
}

// Only signals and does not wait. The flag is set before the prober is woken, so that it finds the
// flag set, and the epoch changes under mu so that the wake-up is not lost between its check and
// its wait.
void Dispatcher::close() {
  closed_.store(true);
  std::lock_guard lock(mu);
  ++probe_epoch;
  probe_wake.notify_all();
}

std::unique_ptr<Dispatcher> NewDispatcher(DispatcherConfig config) {
  return std::make_unique<Dispatcher>(std::move(config));
}

ForgejoCommenter& Dispatcher::commenter_for(const std::string& slot_name) const {
  if (auto it = slotCommenters.find(slot_name); it != slotCommenters.end()) return *it->second;
  return *commenter;
}

void Dispatcher::start_background(std::function<void()> task) {
  {
    // Counted before the thread exists, so a wait_idle() right after this call already waits for
    // the task.
    std::lock_guard lock(tasks_mu);
    ++tasks_running;
  }
  start_service_thread([this, task = std::move(task)] {
    task();
    // Notifying with the lock held keeps wait_idle(), and so the destructor, from finishing while
    // tasks_done is still in use.
    std::lock_guard lock(tasks_mu);
    if (--tasks_running == 0) tasks_done.notify_all();
  });
}

// Must not be called from a background task: that task is counted itself, so the wait would never
// end.
void Dispatcher::wait_idle() {
  std::unique_lock lock(tasks_mu);
  tasks_done.wait(lock, [this] { return tasks_running == 0; });
}

std::map<std::string, slotState> Dispatcher::slot_snapshot() const {
  std::lock_guard lock(mu);
  std::map<std::string, slotState> out;
  for (const auto& [name, slot] : slots) out.emplace(name, slot.state);
  return out;
}

std::vector<queuedWork> Dispatcher::queue_snapshot() const {
  std::lock_guard lock(mu);
  std::vector<queuedWork> out;
  out.assign(queue.begin(), queue.end());
  return out;
}

// Read the result before `reachable`: it is set to `no` up front and keeps that value on success
// too. For slot "a", an answer naming "b" fails with wrong_slot, while a status of 500 fails with
// `no`.
Result<void> Dispatcher::verifySlotIdentity(const SlotConfig& slot, Reachable* reachable) const {
  if (reachable) *reachable = Reachable::no;
  auto response = client.get(slot.URL + "/healthz");
  if (!response) return fail_wrap("healthz unreachable", response.error());
  if (response->status != 200)
    return fail("healthz returned " + std::to_string(response->status));
  // A listener that does not report a name is accepted.
  auto value = decode(response->body);
  // A body that does not decode, or is not an object, counts as reporting no name.
  if (!value || !value->is_object()) return ok();
  auto object = ObjectReader::of(*value, "identity");
  if (!object) return ok();
  auto name = object->text("slot");
  if (!name || name->empty() || *name == slot.Name) return ok();
  if (reachable) *reachable = Reachable::wrong_slot;
  return fail("identity mismatch: expected " + quote(slot.Name) + ", got " + quote(*name));
}

// Takes mu and acted_mu itself, one after the other, so callers must hold neither. Without a state
// file it succeeds at once.
Result<void> Dispatcher::save() {
  if (stateFile.empty()) return ok();
  // Snapshot and write under one save lock: saves never interleave on the
  // file, and a later save never writes an older snapshot than an earlier one.
  std::lock_guard saving(save_mu);
  dispatcherState state;
  {
    // mu is held only for the copy; encoding and disk writes happen after its release, so a slow
    // disk does not block routing.
    std::lock_guard lock(mu);
    for (const auto& [name, slot] : slots) {
      persistedSlot saved = persist(slot.state);
      saved.in_flight = slot.in_flight;
      state.slots.emplace(name, std::move(saved));
    }
    state.queue.assign(queue.begin(), queue.end());
  }
  {
    std::lock_guard lock(acted_mu);
    state.acted_on = acted_on.entries();
  }
  std::string text;
  try {
    text = encode_state(state);
  } catch (const std::exception& e) {
    log(std::string("dispatcher: save: marshal failed: ") + e.what());
    return fail(std::string("marshal failed: ") + e.what());
  }
  // Intents and requesters are the operator's business only.
  auto written = write_file_atomic(stateFile, text, 0600);
  if (!written) {
    const Error& error = written.error();
    log(std::string(error.kind() == ErrorKind::rename_failed ? "dispatcher: save: rename failed: "
                                                             : "dispatcher: save: write failed: ") +
        error.message());
    return fail(error);
  }
  // Whichever caller's save succeeds first ends the pause; the failure returns above leave it in
  // force.
  std::lock_guard lock(mu);
  if (paused) {
    paused = false;
    log("dispatcher: state file saved again; dispatching resumes");
  }
  return ok();
}

// Failures are only logged: with an unreadable or undecodable file, the dispatcher goes on with
// the slots and queue it already has.
void Dispatcher::load() {
  if (stateFile.empty()) return;
  if (!file_exists(stateFile)) return;  // first start
  auto text = read_file(stateFile);
  if (!text) {
    // The file may vanish between the check and the read; that counts as a first start too.
    if (!file_exists(stateFile)) return;
    log("dispatcher: load: read failed: " + text.error().message());
    return;
  }
  auto state = decode_state(*text);
  if (!state) {
    log("dispatcher: load: unmarshal failed: " + state.error().message());
    return;
  }
  std::unique_lock lock(mu);
  for (const auto& [name, stored] : state->slots) {
    auto it = slots.find(name);
    if (it == slots.end()) {
      // The next successful save drops this entry from the file, because save() writes configured
      // slots only.
      log("dispatcher: load: ignoring state for unknown slot " + quote(name));
      continue;
    }
    Slot& entry = it->second;
    slotState& slot = entry.state;
    slot.OpenedPR = stored.opened_pr;
    // Whether an in-flight message arrived before the restart cannot be
    // known: it goes again, with the same id, to this slot only.
    entry.in_flight = stored.in_flight;
    entry.maybe_delivered = stored.in_flight.has_value();
    // Opened pull request and in-flight message are restored by now, for free slots as well; only
    // the assignment below is for busy ones.
    if (stored.status != slot_busy) continue;
    // The assignment is kept whatever the check says: a slot that comes up
    // free while its agent still works would be handed a second issue.
    slot.Status = std::string(slot_busy);
    slot.AssignedIssue = stored.assigned_issue;
    slot.AssignedRepo = stored.assigned_repo;
    slot.AssignedRoom = stored.assigned_room;
    slot.AssignedAt = stored.assigned_at;
    slot.AssignedCommentAt = stored.assigned_comment_at;
    // check_identity gives up mu during the call, so this mark keeps other threads off the slot
    // meanwhile. `it` and `entry` stay valid because the map does not change after construction.
    entry.calling = true;
    auto identity = check_identity(lock, entry);
    entry.calling = false;
    if (!identity) {
      log("dispatcher: load: slot " + name + " was busy (issue=" +
          std::to_string(stored.assigned_issue) + ") but healthz failed (" +
          identity.error().message() + ") \u2014 keeping it busy until it answers or is freed");
      continue;
    }
    log("dispatcher: load: restored slot " + name + " busy (issue=" +
        std::to_string(stored.assigned_issue) + " repo=" + stored.assigned_repo + ")");
  }
  {
    // Here acted_mu is taken with mu held. Code needing both must keep that order, or two threads
    // could deadlock.
    std::lock_guard acted(acted_mu);
    acted_on.restore(state->acted_on);
  }
  if (!state->queue.empty()) {
    // Appended, so requests queued before the load stay ahead of the restored ones.
    queue.insert(queue.end(), state->queue.begin(), state->queue.end());
    log("dispatcher: load: restored " + std::to_string(state->queue.size()) + " queued items");
  }
  // Done once everything is restored and still under mu, so the prober wakes to the complete
  // state, including messages to send again.
  ++probe_epoch;
  probe_wake.notify_all();
}

}  // namespace tolvo
