// Polling for what another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace tolvo::test_support {

// Polls `condition` until it holds. The limit only keeps a broken build from
// hanging the suite; no test relies on how long anything takes.
template <class Condition>
bool eventually(Condition&& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tolvo::test_support
