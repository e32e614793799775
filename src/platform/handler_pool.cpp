/*
 * Runs submitted tasks on threads started on demand, with all bookkeeping under one mutex. A task
 * goes to `ready` if its lane has a free slot, else to that lane's `waiting`; a worker that ends a
 * task moves the lane's next one to `ready`. Workers share ownership of the state, so they can
 * outlive the pool.
 */
#include "platform/handler_pool.hpp"

#include <utility>

#include "platform/service_thread.hpp"

namespace tolvo {

HandlerPool::HandlerPool(std::size_t general, std::chrono::milliseconds linger)
    : shared_(std::make_shared<Shared>()) {
  shared_->linger = linger;
  shared_->lanes[nullptr].limit = general;
}

HandlerPool::~HandlerPool() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->ready.clear();
  for (auto& [lane, state] : shared_->lanes) state.waiting.clear();
  shared_->work.notify_all();
}

void HandlerPool::submit(const HandlerLane* lane, std::function<void()> task) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  auto [at, added] = s.lanes.try_emplace(lane);
  LaneState& state = at->second;
  // The null lane exists since the constructor, so `lane` is not null here.
  if (added) state.limit = lane->concurrency > 0 ? lane->concurrency : 1;
  if (state.running >= state.limit) {
    state.waiting.push_back(std::move(task));
    return;
  }
  ++state.running;
  // Map nodes do not move, so this pointer stays valid as lanes are added.
  s.ready.emplace_back(&state, std::move(task));
  // `idle` still counts threads that were woken but have not run yet, so it is compared with the
  // whole queue: with two idle, a third ready task starts a thread.
  if (s.ready.size() <= s.idle) {
    s.work.notify_one();
    return;
  }
  ++s.threads;
  lock.unlock();
  try {
    start_service_thread([shared = shared_] { work(shared); });
  } catch (...) {
    // Out of threads: the task waits for one that finishes or a later start.
    lock.lock();
    --s.threads;
  }
}

std::size_t HandlerPool::pending() const {
  std::lock_guard lock(shared_->mu);
  std::size_t waiting = shared_->ready.size() + shared_->running;
  for (const auto& [lane, state] : shared_->lanes) waiting += state.waiting.size();
  return waiting;
}

void HandlerPool::work(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.ready.empty()) {
      if (s.stopping) break;
      ++s.idle;
      const bool woken = s.work.wait_for(lock, s.linger, [&] { return !s.ready.empty() || s.stopping; });
      --s.idle;
      if (!woken || s.ready.empty()) break;
    }
    auto [lane, task] = std::move(s.ready.front());
    s.ready.pop_front();
    ++s.running;
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the lane moves on
    lock.lock();
    --s.running;
    if (!lane->waiting.empty() && !s.stopping) {
      // The finished task's slot passes to the next one, so `lane->running` stays as it is.
      s.ready.emplace_back(lane, std::move(lane->waiting.front()));
      lane->waiting.pop_front();
    } else {
      --lane->running;
    }
  }
  --s.threads;
}

}  // namespace tolvo
