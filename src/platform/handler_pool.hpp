// Threads for request handlers that may block, in lanes of bounded concurrency.
//
// The server's event loops read and write every connection; a handler that
// may wait (on a disk, a lock, another server) runs here instead, so that a
// connection costs a thread only while its handler runs. Each lane runs at
// most its number of handlers at once and queues the rest in order: handlers
// that wait on other servers share a lane of their own and cannot take the
// threads the quick control routes need, nor open more outgoing connections
// than the descriptors kept in reserve for them. Threads are started on
// demand and end after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolvo {

// Handlers that share a bound. Routes name a lane by pointer; one lane may
// serve routes of several servers, each server counting its own handlers.
struct HandlerLane {
  std::string name;
  std::size_t concurrency = 16;
};

class HandlerPool {
 public:
  // `general`: how many handlers of routes without a lane run at once.
  explicit HandlerPool(std::size_t general, std::chrono::milliseconds linger = std::chrono::seconds(10));
  // Lets the running tasks finish on their threads; queued ones are dropped.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on a pool thread once its lane (null: the general one) has
  // room.
  void submit(const HandlerLane* lane, std::function<void()> task);

  // Tasks running or waiting now.
  std::size_t pending() const;

 private:
  struct LaneState {
    std::size_t limit = 0;
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable work;
    std::deque<std::pair<LaneState*, std::function<void()>>> ready;
    std::map<const HandlerLane*, LaneState> lanes;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    bool stopping = false;
    std::chrono::milliseconds linger;
  };
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvo
