#include "platform/signals.hpp"

#include <atomic>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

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
    ::usleep(300000);
  }  // destroying the watcher stops its thread
  std::_Exit(calls.load() == 1 && last.load() == SIGTERM ? 0 : 1);
}

TEST(SignalsDeathTest, WatcherCallsOnceAndStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(watch_twice_then_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvo
