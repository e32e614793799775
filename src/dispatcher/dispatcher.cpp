// Construction, the state file and the slot identity check.
#include "dispatcher/dispatcher.hpp"

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/service_thread.hpp"

namespace tolvo {

Dispatcher::Dispatcher(DispatcherConfig config)
    : selfURL(std::move(config.self_url)),
      matrixBotToken(std::move(config.matrix_bot_token)),
      commenter(std::move(config.commenter)),
      permissions(std::move(config.permissions)),
      repo(std::move(config.repo)),
      confirmation(std::move(config.confirmation)),
      ownAccounts(std::move(config.own_accounts)),
      callers(std::move(config.callers)),
      matrixAllowed(std::move(config.matrix_allowed)),
      matrixOwnId(std::move(config.matrix_own_id)),
      client(config.slot_timeout),
      stateFile(std::move(config.state_file)),
      log_(config.log ? std::move(config.log) : process_log()),
      health_(config.health ? std::move(config.health) : std::make_shared<DispatcherHealth>()),
      rng(std::random_device{}()) {
  // How the forge answered the confirmations shows in /status.
  if (confirmation) {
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
    for (const auto& [name, slot] : slots) {
      const auto& token = slot.state.Config.Token;
      if (!token.empty())
        slotCommenters[name] = std::make_shared<HTTPCommenter>(http->BaseURL, token, http->Client);
    }
  }
}

Dispatcher::~Dispatcher() { waitIdle(); }

void Dispatcher::close() { closed_.store(true); }

std::unique_ptr<Dispatcher> NewDispatcher(DispatcherConfig config) {
  return std::make_unique<Dispatcher>(std::move(config));
}

ForgejoCommenter& Dispatcher::commenterFor(const std::string& slot_name) const {
  if (auto it = slotCommenters.find(slot_name); it != slotCommenters.end()) return *it->second;
  return *commenter;
}

void Dispatcher::startBackground(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mu);
    ++tasks_running;
  }
  start_service_thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(tasks_mu);
    if (--tasks_running == 0) tasks_done.notify_all();
  });
}

void Dispatcher::waitIdle() {
  std::unique_lock lock(tasks_mu);
  tasks_done.wait(lock, [this] { return tasks_running == 0; });
}

std::map<std::string, slotState> Dispatcher::slotSnapshot() const {
  std::lock_guard lock(mu);
  std::map<std::string, slotState> out;
  for (const auto& [name, slot] : slots) out.emplace(name, slot.state);
  return out;
}

std::vector<queuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu);
  std::vector<queuedWork> out;
  for (const auto& entry : queue) out.push_back(entry.work);
  return out;
}

Result<void> Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  auto response = client.get(slot.URL + "/healthz");
  if (!response) return fail_wrap("healthz unreachable", response.error());
  if (response->status != 200)
    return fail("healthz returned " + std::to_string(response->status));
  // A listener that does not report a name is accepted.
  auto value = decode(response->body);
  if (!value || !value->is_object()) return ok();
  auto object = ObjectReader::of(*value, "identity");
  if (!object) return ok();
  auto name = object->text("slot");
  if (!name || name->empty() || *name == slot.Name) return ok();
  return fail("identity mismatch: expected " + quote(slot.Name) + ", got " + quote(*name));
}

Result<void> Dispatcher::save() {
  if (stateFile.empty()) return ok();
  // Snapshot and write under one save lock: saves never interleave on the
  // file, and a later save never writes an older snapshot than an earlier one.
  std::lock_guard saving(save_mu);
  dispatcherState state;
  {
    std::lock_guard lock(mu);
    for (const auto& [name, slot] : slots) state.slots.emplace(name, persist(slot.state));
    // Entries being drained stay in the file until their drain succeeds, so a
    // crash in between loses nothing.
    for (const auto& entry : queue) state.queue.push_back(entry.work);
  }
  {
    std::lock_guard lock(acted_mu);
    state.acted_on = actedOn.entries();
  }
  std::string text;
  try {
    text = encode_state(state);
  } catch (const std::exception& e) {
    log(std::string("dispatcher: save: marshal failed: ") + e.what());
    return fail(std::string("marshal failed: ") + e.what());
  }
  auto written = write_file_atomic(stateFile, text, 0644);
  if (!written) {
    const Error& error = written.error();
    log(std::string(error.kind() == ErrorKind::rename_failed ? "dispatcher: save: rename failed: "
                                                             : "dispatcher: save: write failed: ") +
        error.message());
    return fail(error);
  }
  return ok();
}

void Dispatcher::load() {
  if (stateFile.empty()) return;
  if (!file_exists(stateFile)) return;  // first start
  auto text = read_file(stateFile);
  if (!text) {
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
      log("dispatcher: load: ignoring state for unknown slot " + quote(name));
      continue;
    }
    slotState& slot = it->second.state;
    slot.OpenedPR = stored.opened_pr;
    if (stored.status != slot_busy) continue;
    const SlotConfig config = slot.Config;
    lock.unlock();
    auto identity = verifySlotIdentity(config);
    lock.lock();
    if (!identity) {
      log("dispatcher: load: slot " + name + " was busy (issue=" +
          std::to_string(stored.assigned_issue) + ") but healthz failed (" +
          identity.error().message() + ") \u2014 marking free");
      continue;
    }
    slot.Status = std::string(slot_busy);
    slot.AssignedIssue = stored.assigned_issue;
    slot.AssignedRepo = stored.assigned_repo;
    slot.AssignedRoom = stored.assigned_room;
    slot.AssignedAt = stored.assigned_at;
    slot.AssignedCommentAt = stored.assigned_comment_at;
    log("dispatcher: load: restored slot " + name + " busy (issue=" +
        std::to_string(stored.assigned_issue) + " repo=" + stored.assigned_repo + ")");
  }
  {
    std::lock_guard acted(acted_mu);
    actedOn.restore(state->acted_on);
  }
  if (!state->queue.empty()) {
    for (auto& work : state->queue) queue.push_back(QueueEntry{std::move(work), false});
    log("dispatcher: load: restored " + std::to_string(state->queue.size()) + " queued items");
  }
}

}  // namespace tolvo
