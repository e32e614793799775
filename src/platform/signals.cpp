#include "platform/signals.hpp"

#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/unique_fd.hpp"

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

namespace {

sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlocked::SigpipeBlocked() : was_pending_(sigpipe_pending()) {
  const sigset_t set = sigpipe_set();
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
}

SigpipeBlocked::~SigpipeBlocked() {
  const int saved = errno;
  if (!was_pending_ && sigpipe_pending()) {
    const sigset_t set = sigpipe_set();
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved;
}

void end_process_now(int status) {
  std::fflush(nullptr);  // the standard streams write through C stdio
  std::_Exit(status);
}

struct SignalWatcher::Impl {
  std::function<void(int)> on_signal;
  std::function<void(int)> on_repeat;
  UniqueFd signals;    // SIGINT and SIGTERM, read instead of delivered
  UniqueFd stop;       // written by the destructor
  std::thread thread;  // waits for either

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
  // Descriptors instead of a timed wait: an idle service does not wake up
  // to look for a stop.
  const sigset_t set = termination_set();
  impl->signals = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (impl->signals.get() < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  impl->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (impl->stop.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  impl->thread = std::thread([impl, set] {
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    bool delivered = false;
    pollfd watched[2] = {{impl->signals.get(), POLLIN, 0}, {impl->stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(watched, 2, -1) < 0) continue;  // EINTR
      if (watched[1].revents != 0) return;
      signalfd_siginfo info;
      // Nothing to read when another thread took the signal first.
      if (::read(impl->signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int signo = static_cast<int>(info.ssi_signo);
      // The first signal's work runs elsewhere, so that this thread still
      // hears the next.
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
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woke = ::write(impl_->stop.get(), &one, sizeof one);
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
