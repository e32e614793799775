// SIGINT and SIGTERM delivered to a waiting thread instead of ending the
// process.
#pragma once

#include <functional>
#include <memory>

namespace tolvo {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards
// inherit the mask. Call before a service starts its threads.
void block_termination_signals();

// Runs `on_signal(signo)` on its own thread when SIGINT or SIGTERM arrives
// (once; later signals are ignored). Requires block_termination_signals() in
// every thread of the process. Destroying the watcher stops it.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo
