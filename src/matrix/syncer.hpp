// A long-poll loop over /sync that follows one Matrix account and hands each
// new plain-text message written by someone else to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "matrix/sync_client.hpp"

namespace tolvo {

using MatrixMessageFn =
    std::function<void(const std::string& room_id, const std::string& sender, const std::string& body)>;

// The caller fills the fields and then calls Run on a thread of its own.
struct matrixSyncer {
  std::shared_ptr<matrixSyncClient> client;
  // The account's own user ID; Run asks whoami when it is empty.
  std::string mxid;
  // true: every joined room is processed and invitations are accepted;
  // false: only the rooms in `rooms`, invitations left alone.
  bool watchAll = false;
  mutable std::shared_mutex mu;  // guards rooms
  std::map<std::string, bool> rooms;
  MatrixMessageFn onMessage;
  LogFn logf;
  // Pause after a failed sync before the same position is asked for again.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(5);

  // Adds a room to watch; safe from any thread. An empty ID is ignored.
  void AddRoom(std::string_view room_id);
  bool shouldProcess(std::string_view room_id) const;

  // Identifies the account, skips everything before now, then delivers new
  // messages until `stop` is requested, which ends Run without an error (also
  // in the middle of a long-poll). Only start-up failures are returned.
  Result<void> Run(std::stop_token stop);

 private:
  void log(const std::string& message) const;
  void accept_invites(const matrixSyncResponse& response, std::string_view what) const;
  void deliver(const matrixSyncResponse& response) const;
};

}  // namespace tolvo
