// The inside of HttpServer: what its event loops share, and one event loop.
//
// Each loop owns the connections it accepted and is the only thread that
// reads, writes or closes them; handlers that may wait run on the handler
// pool and hand their answer back to the loop. Deadlines are checked by a
// sweep a few times per shortest limit, so a request costs no timer; a loop
// without connections sleeps until something happens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/handler_pool.hpp"
#include "platform/http_server.hpp"
#include "platform/request_budget.hpp"

namespace tolvo::http_detail {

struct Route {
  HttpHandler handler;
  RouteOptions options;
};

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class EventLoop;

struct ServerCore {
  enum class Stop { none = 0, graceful = 1, now = 2 };

  // Set before serve(); read without a lock afterwards.
  std::unordered_map<std::string, Route, PathHash, std::equal_to<>> routes;
  std::vector<std::pair<std::string, Route>> prefix_routes;  // longest prefix first
  HttpGate gate;
  ServerLimits limits;
  // Made by serve() from the limits.
  std::unique_ptr<RequestBudget> budget;
  std::unique_ptr<HandlerPool> pool;

  const Route* find(std::string_view path) const;

  mutable std::mutex mu;
  std::condition_variable changed;  // `live` reached 0, or serving ended
  int listen_fd = -1;
  std::uint16_t port = 0;
  bool serving = false;
  std::vector<std::shared_ptr<EventLoop>> loops;  // while serving
  std::optional<Error> failure;                   // what ended serving, if not a stop

  std::atomic<int> stop{0};              // a Stop
  std::atomic<std::size_t> live{0};      // connections, with those whose handler still runs

  // Asks every loop to stop as `how` says (a stronger request wins).
  void request_stop(Stop how);
  // A connection ended; wakes whoever waits for none to be left.
  void connection_ended();
};

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  static Result<std::shared_ptr<EventLoop>> create(std::shared_ptr<ServerCore> core);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves until the server stops; every connection of this loop is closed
  // when it returns.
  void run();
  // Makes run() look at the stop request and the finished handlers.
  void wake();

 private:
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;
  using Clock = std::chrono::steady_clock;

  EventLoop(std::shared_ptr<ServerCore> core, int epoll_fd, int wake_fd);

  void accept_all();
  void drive(Conn& c);
  bool read_input(Conn& c);
  std::size_t take_input(Conn& c, std::string_view input);
  void begin_request(Conn& c, std::size_t at);
  void on_head(Conn& c, std::size_t head_bytes);
  void pace_body(Conn& c, std::size_t bytes);
  void dispatch(Conn& c);
  void answer(Conn& c, HttpResponse response);
  void answer_raw(Conn& c, std::string_view bytes);
  bool flush(Conn& c);
  void linger(Conn& c);
  void discard(Conn& c);
  void close(Conn& c);
  void finish_handlers();
  // Runs the commits of the round's quick handlers, then lets their answers go.
  void commit_round();
  void sweep();
  int wait_ms(Clock::time_point next_sweep) const;
  bool stop_requested();
  // A finished handler's answer (none: it failed) for `conn`; any thread.
  void handler_done(ConnPtr conn, std::optional<HttpResponse> response);

  const std::shared_ptr<ServerCore> core_;
  const int epoll_fd_;
  const int wake_fd_;
  std::list<ConnPtr> conns_;
  std::vector<ConnPtr> closed_;  // kept until the events that may name them are handled
  std::unique_ptr<char[]> scratch_;
  std::vector<ConnPtr> committing_;            // answers waiting for their commit
  std::vector<const RoundCommit*> commits_;    // the commits they wait for, once each
  Clock::time_point now_;
  std::chrono::milliseconds sweep_every_{250};
  bool accepting_ = false;
  std::optional<Clock::time_point> accept_again_;  // out of descriptors: a pause

  std::mutex done_mu_;  // guards what follows
  std::vector<std::pair<ConnPtr, std::optional<HttpResponse>>> done_;
  bool ended_ = false;
};

}  // namespace tolvo::http_detail
