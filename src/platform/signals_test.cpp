#include "platform/signals.hpp"

#include <atomic>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

// Whether `signo` was sent to the process and no thread has taken it yet.
bool pending(int signo) {
  sigset_t set;
  ::sigpending(&set);
  return sigismember(&set, signo) == 1;
}

// Runs in a child process (a death test) so that the signals sent to the
// process cannot reach any other test.
void watch_twice_then_exit() {
  block_termination_signals();
  std::atomic<int> calls{0};
  std::atomic<int> last{0};
  {
    SignalWatcher watcher([&](int signo) {
      last = signo;
      ++calls;
    });
    ::kill(::getpid(), SIGTERM);
    while (calls.load() == 0) ::usleep(1000);
    ::kill(::getpid(), SIGINT);
    while (pending(SIGINT)) ::usleep(1000);  // the watcher took it
  }  // destroying the watcher stops its thread
  std::_Exit(calls.load() == 1 && last.load() == SIGTERM ? 0 : 1);
}

TEST(SignalsDeathTest, WatcherCallsOnceAndStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(watch_twice_then_exit(), ::testing::ExitedWithCode(0), "");
}

// The first signal's work is still running (it waits for the second) when the
// second signal comes: the second is heard and handed to on_repeat, also while
// the watcher's destructor waits for the first to finish.
void second_signal_reaches_a_running_stop() {
  block_termination_signals();
  std::atomic<int> repeats{0};
  std::atomic<bool> first_running{false};
  std::atomic<bool> first_done{false};
  {
    SignalWatcher watcher(
        [&](int) {
          first_running = true;
          while (repeats.load() == 0) ::usleep(1000);
          first_done = true;
        },
        [&](int signo) {
          if (signo == SIGINT) ++repeats;
        });
    ::kill(::getpid(), SIGTERM);
    // Sent together, the two could be taken in either order.
    while (!first_running.load()) ::usleep(1000);
    ::kill(::getpid(), SIGINT);
  }  // waits for the first callback, which waits for the second signal
  std::_Exit(first_done.load() && repeats.load() == 1 ? 0 : 1);
}

TEST(SignalsDeathTest, LaterSignalsReachOnRepeatWhileTheFirstStopRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(second_signal_reaches_a_running_stop(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvo
