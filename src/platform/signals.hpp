// SIGINT and SIGTERM delivered to a waiting thread instead of ending the
// process.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>

namespace tolvo {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards
// inherit the mask. Call before a service starts its threads.
void block_termination_signals();

// Runs `on_signal(signo)` once, on a thread of its own, when the first SIGINT
// or SIGTERM arrives, and `on_repeat(signo)` (when given) for every later one
// while the watcher lives, even while `on_signal` is still running: a second
// signal can end a slow stop. Without `on_repeat` later signals are dropped.
// Requires block_termination_signals() in every thread of the process.
// Destroying the watcher stops it and waits for `on_signal` to return.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_signal,
                         std::function<void(int)> on_repeat = nullptr);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// While it lives, SIGPIPE is blocked in the calling thread, and one raised
// meanwhile is taken back: a write to a peer that went away then fails with
// EPIPE instead of ending the process. Keeps errno as it was on leaving.
class SigpipeBlocked {
 public:
  SigpipeBlocked();
  ~SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t old_mask_;
  bool was_pending_;  // one raised before stays for its owner
};

// Ends the process now with `status`: standard output and error are flushed,
// and nothing else runs (no destructors, no waiting for other threads). For a
// service that was told to stop while a call it cannot cut short is running.
[[noreturn]] void end_process_now(int status);

}  // namespace tolvo

namespace tolvo {

// A service's stop: `stop` runs on the first SIGINT or SIGTERM, and a second
// one ends the process at once with status 128 + its number, also while
// `stop` waits for something slow.
std::unique_ptr<SignalWatcher> watch_stop_signals(std::function<void()> stop);

}  // namespace tolvo
