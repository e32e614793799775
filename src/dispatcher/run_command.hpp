// `dispatcher run`: the long-running dispatcher service.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "model/dispatcher_address.hpp"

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
  bool trust_events = false;  // act on events without asking the forge
  int memory_budget = 64;  // MiB for unfinished requests
};

// Configures, binds its port, registers with the relay (retrying while the
// relay cannot be reached), serves until SIGINT or SIGTERM, then deregisters
// and ends the process.
Result<void> run_dispatcher(const DispatcherRunFlags& flags);

}  // namespace tolvo
