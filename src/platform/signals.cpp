#include "platform/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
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

struct SignalWatcher::Impl {
  std::atomic<bool> stopping{false};
  std::thread thread;
};

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, on_signal = std::move(on_signal)] {
    const sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    bool delivered = false;
    // A short wait in a loop lets the destructor stop the thread; signals
    // after the first are taken and dropped.
    const timespec tick{0, 100'000'000};
    while (!impl->stopping.load()) {
      const int signo = sigtimedwait(&set, nullptr, &tick);
      if (signo < 0) continue;  // EAGAIN (time out) or EINTR
      if (!delivered) {
        delivered = true;
        on_signal(signo);
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  impl_->stopping.store(true);
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own callback: the thread ends by itself.
    impl_->thread.detach();
    impl_.release();  // leaked on purpose: the running thread still uses it
    return;
  }
  impl_->thread.join();
}

}  // namespace tolvo
