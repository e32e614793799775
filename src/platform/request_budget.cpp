#include "platform/request_budget.hpp"

#include <malloc.h>

namespace tolvo::http_detail {
namespace {

// Takes `more` from `counter` when it stays within `limit`.
bool take_within(std::atomic<std::size_t>& counter, std::size_t more, std::size_t limit) {
  std::size_t now = counter.load(std::memory_order_relaxed);
  do {
    if (now + more > limit) return false;
  } while (!counter.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  return true;
}

// Bursts smaller than this leave nothing worth a trim.
constexpr std::size_t trim_after = std::size_t{4} << 20;

}  // namespace

bool RequestBudget::take(std::size_t more, bool large, std::size_t moving) {
  if (!take_within(held_, more, limit_)) return false;
  if (large && !take_within(held_large_, more + moving, limit_ / 2)) {
    held_.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  const std::size_t now = held_.load(std::memory_order_relaxed);
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

void RequestBudget::give_back(std::size_t bytes, bool large) {
  if (large) held_large_.fetch_sub(bytes, std::memory_order_relaxed);
  if (held_.fetch_sub(bytes, std::memory_order_relaxed) != bytes) return;
  // The last unfinished request is done: after a burst, hand the freed
  // memory back to the system instead of keeping it for the next one.
  if (peak_.exchange(0, std::memory_order_relaxed) >= trim_after) ::malloc_trim(0);
}

}  // namespace tolvo::http_detail
