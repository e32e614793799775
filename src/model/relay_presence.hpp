// A service's registration with the relay for the life of the process: sent
// at start and retried with back-off while the relay cannot be reached, sent
// again every refresh period, and removed when the service stops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "model/records.hpp"
#include "model/relay.hpp"
#include "model/wakeup_secret.hpp"

namespace tolvo {

// What a service says about its registration: each line whole, or, for the
// failures, the words in front of the error.
struct RelayTexts {
  std::string registered;         // the relay took the registration for the first time
  std::string refreshed;          // it took it again
  std::string register_failed;    // "...: <error> (retrying in 4s)" while never registered
  std::string refresh_failed;     // "...: <error>" once registered
  std::string retired;            // the registration of the old plain URL was removed
  std::string retire_failed;      // "...: <error>"
  std::string stale_removed;      // the registration an earlier run left was removed
  std::string stale_remove_failed;  // "...: <error>"
  std::string deregistered;       // empty: nothing said
  std::string deregister_failed;  // "...: <error>"
};

class RelayPresence {
 public:
  struct Options {
    RelayRegistration registration;
    // Removed once, before the first registration: what an earlier version
    // of the service registered without a secret.
    std::optional<RelayRegistration> retire;
    // Keeps the registration the relay last took, so that one an earlier run
    // left behind (another URL, repository or branch) is removed at start,
    // before the first registration; empty: nothing kept.
    std::string last_registration_file;
    RelayTexts texts;
    LogFn log;
    // Told the outcome of each registration attempt, unless stopping: true,
    // or false and the error (secret masked). Called on the registering thread.
    std::function<void(bool registered, const std::string& error)> on_answer;
    // Never shown: written as *** wherever a line would carry it (the relay
    // may quote the URL in an error).
    std::string secret;
    std::chrono::milliseconds refresh_period = relay_refresh_period;
    std::chrono::milliseconds first_retry = std::chrono::seconds(1);
    std::chrono::milliseconds longest_retry = std::chrono::minutes(1);
    // How long start() waits for the first answer, and withdraw() for the
    // answer to a registration in flight.
    std::chrono::milliseconds answer_wait = std::chrono::seconds(5);
    // How long withdraw() then waits for a registration still in flight after
    // its removal went out, to remove it again once the relay took it.
    std::chrono::milliseconds late_answer_wait = std::chrono::seconds(25);
  };

  explicit RelayPresence(Options options);
  // stop(); a relay call in flight finishes on its own thread, unheard.
  ~RelayPresence();
  RelayPresence(const RelayPresence&) = delete;
  RelayPresence& operator=(const RelayPresence&) = delete;

  // Starts registering on a thread of its own; returns once the first attempt
  // has its outcome (either way), stop() was called, or answer_wait has
  // passed (a relay that does not answer does not hold up the service).
  void start();

  // No more attempts or refreshes; wakes start(). From any thread.
  void stop();
  bool stopped() const;

  // stop(), then removes the registration when the relay has it or may have
  // it: a registration still in flight gets up to answer_wait for its answer
  // first, and one that is answered only after the removal (within
  // late_answer_wait) is removed again. Says how it went. Only the first call
  // acts.
  void withdraw();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Options for registering `delivery`'s URL under `registration` (whose url is
// filled in) with the relay at `relay`, retiring the plain URL when due.
RelayPresence::Options relay_presence_options(std::string relay, agentRegistration registration,
                                              const DeliveryUrl& delivery, RelayTexts texts, LogFn log);

}  // namespace tolvo
