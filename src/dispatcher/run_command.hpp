// `dispatcher run`: the long-running dispatcher service.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "cli/command.hpp"
#include "model/dispatcher_address.hpp"
#include "model/relay.hpp"

namespace tolvo {

struct DispatcherRunFlags {
  std::string repo;
  std::string relay;
  int port = default_dispatcher_port;
  std::vector<std::string> slots;
  std::vector<std::string> slot_tokens;
  std::string forgejo_url;
  std::string forgejo_token;
  std::string matrix_bot_token;
  std::string matrix_sync_token;
  std::string matrix_homeserver;
  std::string state_file;
  bool allow_any_commenter = false;       // no permission check of /claude comments
  std::vector<std::string> matrix_allow;  // @user:server or :server; none: the own server
  std::vector<std::string> trust_networks;
};

// Configures, registers with the relay, serves until SIGINT or SIGTERM, then
// deregisters. Returns once the server has been closed.
Result<void> runDispatcher(const DispatcherRunFlags& flags);

// Repeats the wildcard registration every `period` (the first one `period`
// after the start) until the returned thread is stopped, logging each outcome.
std::jthread startRelayRefresh(std::string relay, std::string repo, std::string wakeup_url,
                               std::chrono::milliseconds period, LogFn log);

}  // namespace tolvo
