#include "platform/signals.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace tolvo {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void end_process_now(int status) {
  std::fflush(nullptr);  // the standard streams write through C stdio
  std::_Exit(status);
}

struct SignalWatcher::Impl {
  std::function<void(int)> on_signal;
  std::function<void(int)> on_repeat;
  std::atomic<bool> stopping{false};
  std::thread thread;  // waits for signals

  std::mutex mu;
  std::condition_variable finished;
  bool in_callback = false;     // on_signal is running
  std::thread handling;         // runs on_signal; started by `thread` only
  std::thread::id handling_id;  // its id, readable under mu
};

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal, std::function<void(int)> on_repeat)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->on_signal = std::move(on_signal);
  impl->on_repeat = std::move(on_repeat);
  impl->thread = std::thread([impl] {
    const sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    bool delivered = false;
    // A short wait in a loop lets the destructor stop the thread. The first
    // signal's work runs elsewhere, so that this thread still hears the next.
    const timespec tick{0, 100'000'000};
    while (!impl->stopping.load()) {
      const int signo = sigtimedwait(&set, nullptr, &tick);
      if (signo < 0) continue;  // EAGAIN (time out) or EINTR
      if (!delivered) {
        delivered = true;
        std::lock_guard lock(impl->mu);
        impl->in_callback = true;
        impl->handling = std::thread([impl, signo] {
          impl->on_signal(signo);
          {
            std::lock_guard done(impl->mu);
            impl->in_callback = false;
          }
          impl->finished.notify_all();
        });
        impl->handling_id = impl->handling.get_id();
      } else if (impl->on_repeat) {
        impl->on_repeat(signo);
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  bool from_callback = false;
  {
    // A stop under way runs to its end while later signals are still heard.
    std::unique_lock lock(impl_->mu);
    from_callback = impl_->handling_id == std::this_thread::get_id();
    if (!from_callback) impl_->finished.wait(lock, [&] { return !impl_->in_callback; });
  }
  impl_->stopping.store(true);
  impl_->thread.join();  // `handling` is not started any more after this
  if (from_callback) {
    // Destroyed from its own callback: the thread ends by itself.
    impl_->handling.detach();
    impl_.release();  // leaked on purpose: the running callback still uses it
    return;
  }
  if (impl_->handling.joinable()) impl_->handling.join();
}

}  // namespace tolvo

namespace tolvo {

std::unique_ptr<SignalWatcher> watch_stop_signals(std::function<void()> stop) {
  return std::make_unique<SignalWatcher>([stop = std::move(stop)](int) { stop(); },
                                         [](int signo) { end_process_now(128 + signo); });
}

}  // namespace tolvo
