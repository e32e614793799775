// A long-poll loop over /sync that follows one Matrix account and hands each
// new plain-text message written by someone else to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <utility>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "matrix/allow_list.hpp"
#include "matrix/sync_client.hpp"

namespace tolvo {

using MatrixMessageFn =
    std::function<void(const std::string& room_id, const std::string& sender, const std::string& body)>;

// The caller fills the public fields and then calls run on a thread of its
// own.
class matrixSyncer {
 public:
  std::shared_ptr<matrixSyncClient> client;
  // The account's own user ID; run asks whoami when it is empty.
  std::string mxid;
  // true: every joined room is processed and invitations are accepted;
  // false: only the rooms added with add_room, invitations left alone.
  bool watch_all = false;
  MatrixMessageFn on_message;
  LogFn logf;
  // Null: every sender's messages are delivered and, with watch_all, every
  // invitation is accepted. Otherwise only the users it allows are heard:
  // others' invitations stay pending (logged once each) and their messages
  // go to on_refused instead of on_message.
  std::shared_ptr<const MatrixAllowList> allowed;
  MatrixMessageFn on_refused;
  // Pause after a failed sync before the same position is asked for again.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(5);
  // A sync answered sooner than this with nothing new is followed by a pause
  // that makes up the rest: a server or proxy that ignores the long-poll is
  // not asked again in a tight loop. Real long-polls are not slowed.
  std::chrono::milliseconds quiet_pause = std::chrono::seconds(1);

  // Adds a room to watch; safe from any thread. An empty ID is ignored.
  void add_room(std::string_view room_id);
  bool should_process(std::string_view room_id) const;

  // The rooms added so far.
  std::set<std::string> watched_rooms() const;

  // Identifies the account, skips everything before now, then delivers new
  // messages until `stop` is requested, which ends run without an error (also
  // in the middle of a long-poll). Only start-up failures are returned.
  Result<void> run(std::stop_token stop);

 private:
  void log(const std::string& message) const;
  void accept_invites(const matrixSyncResponse& response, std::string_view what);
  void deliver(const matrixSyncResponse& response) const;
  bool is_allowed(std::string_view sender) const;

  mutable std::shared_mutex mu_;  // guards rooms_
  std::set<std::string> rooms_;
  // Invitations left pending and logged, as room ID and inviter; run's thread only.
  std::set<std::pair<std::string, std::string>> refused_invites_;
};

// A syncer on a thread of its own, for as long as the object lives.
class SyncerThread {
 public:
  struct Options {
    std::string homeserver;  // base URL; trailing slashes are dropped
    std::string token;
    std::string mxid;  // empty: asked of the server
    bool watch_all = false;
    MatrixMessageFn on_message;
    LogFn log;
    std::shared_ptr<const MatrixAllowList> allowed;  // see matrixSyncer
    MatrixMessageFn on_refused;
  };

  // Starts the loop with a client whose calls have a 60-second time limit.
  // `cancel` ends it (so does destruction); `exited` hears a start-up failure.
  SyncerThread(Options options, std::stop_source cancel,
                 std::function<void(const Error&)> exited);
  // Cancels the loop and waits for its thread.
  ~SyncerThread();
  SyncerThread(const SyncerThread&) = delete;
  SyncerThread& operator=(const SyncerThread&) = delete;

  // Adds a room to watch; safe from any thread.
  void add_room(std::string_view room_id) { syncer_.add_room(room_id); }

 private:
  std::stop_source cancel_;
  matrixSyncer syncer_;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace tolvo
