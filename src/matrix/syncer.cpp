/*
 * Runs the sync loop. The account's ID is settled first, then an initial sync supplies a position
 * while its timeline is dropped, and from there each long-poll starts at the last position
 * received, with invitations handled before messages. Errors at start-up end run, while errors in
 * the loop are logged and the same position is asked for again. The watched rooms are locked
 * because other threads may add to them; the other fields are read without a lock and must be set
 * before run starts.
 */
#include "matrix/syncer.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tolvo {

namespace {

// No invitation and no timeline event in any room.
bool nothing_new(const matrixSyncResponse& response) {
  if (!response.invite.empty()) return false;
  for (const auto& [room_id, room] : response.join) {
    if (!room.events.empty()) return false;
  }
  return true;
}

// Waits for `delay` or a stop request; true when stopped.
bool stopped_during(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex mu;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mu);
  // The condition never holds, so a spurious wake-up cannot shorten the pause, and wait_for itself
  // returns false. The answer therefore comes from stop_requested.
  return never_notified.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested();
}

}  // namespace

void matrixSyncer::add_room(std::string_view room_id) {
  if (room_id.empty()) return;
  std::unique_lock lock(mu_);
  rooms_.insert(std::string(room_id));
}

bool matrixSyncer::should_process(std::string_view room_id) const {
  if (watch_all) return true;
  std::shared_lock lock(mu_);
  return rooms_.contains(std::string(room_id));
}

std::set<std::string> matrixSyncer::watched_rooms() const {
  // Returns a copy made under the lock, so callers can iterate while rooms are being added.
  std::shared_lock lock(mu_);
  return rooms_;
}

void matrixSyncer::log(const std::string& message) const {
  if (logf) logf(message);
}

bool matrixSyncer::is_allowed(std::string_view sender) const {
  return !allowed || allowed->allows(sender, mxid);
}

void matrixSyncer::accept_invites(const matrixSyncResponse& response, std::string_view what) {
  if (!watch_all) return;
  for (const auto& room_id : response.invite) {
    if (allowed) {
      const auto invitation = response.invitations.find(room_id);
      // An invitation that is missing or names no inviter gives an empty name, which is put to the
      // allow list like any other.
      std::string inviter =
          invitation == response.invitations.end() ? "" : matrix_inviter(invitation->second, mxid);
      if (!is_allowed(inviter)) {
        // Anyone may send invitations: the memory of them stays bounded, at
        // the price of a second log line for an old one.
        if (refused_invites_.size() >= 4096) refused_invites_.clear();
        // The second member is true only for a new pair, so the same room is logged again when a
        // different user invites to it.
        if (refused_invites_.emplace(room_id, inviter).second) {
          log("matrix sync: leaving invite to " + room_id + " from " +
              (inviter.empty() ? std::string("an unknown sender") : inviter) +
              " pending: sender not allowed");
        }
        continue;
      }
    }
    log("matrix sync: accepting " + std::string(what) + room_id);
    // A failed join is only logged. The position has moved on by then, so it is tried again only
    // if the server lists the invitation anew.
    if (auto joined = client->join_room(room_id); !joined) {
      log("matrix sync: join " + room_id + " failed: " + joined.error().message());
    }
  }
}

void matrixSyncer::deliver(const matrixSyncResponse& response) const {
  for (const auto& [room_id, room] : response.join) {
    if (!should_process(room_id)) continue;
    for (const auto& event : room.events) {
      // Skipping the account's own messages keeps a callback that answers in the room from being
      // fed its own answers.
      if (event.type != "m.room.message" || event.sender == mxid) continue;
      // Contents are read only for events that passed the cheap tests; one
      // that does not parse is skipped.
      auto content = ObjectReader::of(event.content, "matrixMessageContent");
      if (!content || !event.content.is_object()) continue;
      auto msgtype = content->text("msgtype");
      auto body = content->text("body");
      if (!msgtype || !body) continue;
      if (*msgtype != "m.text" || body->empty()) continue;
      // Tested last, so on_refused hears only of messages that would otherwise have been
      // delivered.
      if (!is_allowed(event.sender)) {
        if (on_refused) on_refused(room_id, event.sender, *body);
        continue;
      }
      if (on_message) on_message(room_id, event.sender, *body);
    }
  }
}

Result<void> matrixSyncer::run(std::stop_token stop) {
  if (!client) return fail("matrix sync: no client");

  // Must be settled before the loop, since deliver recognises the account's own messages by it.
  if (mxid.empty()) {
    auto user_id = client->whoami();
    if (!user_id) return fail_wrap("whoami", user_id.error());
    mxid = std::move(*user_id);
  }
  log("matrix sync: running as " + mxid);
  if (allowed) log("matrix sync: accepting invitations and messages from " + allowed->describe(mxid));

  auto initial = client->sync(stop, "");
  if (!initial) {
    // A cancelled sync also comes back as an error, so the stop request is checked first.
    if (stop.stop_requested()) return ok();
    return fail_wrap("initial sync", initial.error());
  }
  std::string next_batch = initial->next_batch;
  accept_invites(*initial, "pending invite to ");
  // The initial timeline is history: nothing from before the start is delivered.
  log("matrix sync: initial sync complete, entering loop");

  while (!stop.stop_requested()) {
    const auto asked = std::chrono::steady_clock::now();
    auto response = client->sync(stop, next_batch);
    if (!response) {
      if (stop.stop_requested()) return ok();
      log("matrix sync: sync error: " + response.error().message() + " \u2014 retrying in 5s");
      if (stopped_during(stop, retry_delay)) return ok();
      continue;
    }
    next_batch = response->next_batch;
    accept_invites(*response, "invite to ");
    deliver(*response);
    const auto took = std::chrono::steady_clock::now() - asked;
    // With a quiet_pause of 1 s, an empty answer after 200 ms is followed by a rest of 800 ms.
    if (nothing_new(*response) && took < quiet_pause) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_pause - took);
      if (stopped_during(stop, rest)) return ok();
    }
  }
  return ok();
}

SyncerThread::SyncerThread(Options options, std::stop_source cancel,
                               std::function<void(const Error&)> exited)
    : cancel_(std::move(cancel)) {
  auto client = std::make_shared<matrixSyncClient>();
  client->homeserver = homeserver_base(options.homeserver);
  client->token = std::move(options.token);
  client->http = std::make_shared<const HttpClient>(std::chrono::seconds(60));

  syncer_.client = std::move(client);
  syncer_.mxid = std::move(options.mxid);
  syncer_.watch_all = options.watch_all;
  syncer_.on_message = std::move(options.on_message);
  syncer_.logf = std::move(options.log);
  syncer_.allowed = std::move(options.allowed);
  syncer_.on_refused = std::move(options.on_refused);
  // The thread starts after the syncer's fields are filled, as it reads them unlocked. `exited`
  // runs on this thread, so it must not destroy the SyncerThread, which would then join itself.
  thread_ = std::thread([this, stop = cancel_.get_token(), exited = std::move(exited)] {
    if (auto ran = syncer_.run(stop); !ran && exited) exited(ran.error());
  });
}

SyncerThread::~SyncerThread() {
  // The stop state is shared with the caller's source, so destruction also stops whatever else
  // listens to it.
  cancel_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvo
