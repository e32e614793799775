// HTTP/1.1 server with exact-path routes (and prefix routes behind them).
//
// A few event-loop threads read and write every connection, so an idle or
// slow connection costs no thread; handlers run on a pool of threads (in
// lanes of bounded concurrency), or on the loop itself when they never wait.
// Deadlines for a request head, a whole body and a whole answer, a time
// limit for an idle keep-alive connection, a memory budget for the bytes of
// unfinished requests and a cap on open connections keep slow, idle or large
// clients from holding the service. Two ways to stop: shutdown() (graceful,
// with a deadline) and close() (at once).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/handler_pool.hpp"

namespace tolvo {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Value of the first header named `name` (case-insensitive), or nullopt.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// The account of the process at the client's end of a connection, as the
// kernel tells it for a client on this machine.
class PeerAccount {
 public:
  // nullopt when the kernel knows no such client socket (the client is on
  // another machine) or will not say. Asked of the kernel once per
  // connection, when first called; any thread may call it while a request of
  // the connection is handled.
  virtual std::optional<uid_t> uid() const = 0;

 protected:
  ~PeerAccount() = default;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  Headers headers;
  std::string body;
  bool body_truncated = false;  // the route's body_limit cut the body
  std::string remote_address;   // "127.0.0.1:54321"
  // The client's account; null for a request that came over no connection.
  // Valid while the request is handled.
  const PeerAccount* peer = nullptr;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;

  // Plain-text answer with a trailing newline, as error answers are written.
  static HttpResponse text(int status, std::string_view message);
  // JSON answer: Content-Type application/json, body as given plus "\n".
  static HttpResponse json(int status, std::string body);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Finishes, in one go, what the quick handlers of one round of the event loop
// left for it (say, their log lines in one write). See RouteOptions::commit.
using RoundCommit = std::function<void()>;

// Whom a route answers, for the server's gate.
enum class Callers {
  anyone,
  // This machine's addresses and the networks the operator trusts.
  this_machine,
  // As this_machine, but from this machine only the service's own account
  // and root: other accounts on the machine are not the operator.
  the_operator,
};

struct RouteOptions {
  // Read at most this many body bytes; the rest is dropped and the connection
  // closed after the answer. nullopt: read everything.
  std::optional<std::size_t> body_limit;
  Callers callers = Callers::anyone;
  // The handler never waits (no network, no long lock, no large work): it
  // runs on the event loop, without handing the request to another thread.
  bool quick = false;
  // Handlers that wait on other servers: the lane bounds how many run at
  // once. Null: the server's general lane.
  std::shared_ptr<const HandlerLane> lane = nullptr;
  // With `quick`: the loop calls it once after a round of requests, before
  // any of the round's answers of this route goes out, so that one call can
  // stand for many requests. It runs on the loop and must not wait long.
  std::shared_ptr<const RoundCommit> commit = nullptr;
};

// Asked about every request once its head is read, before the body and the
// route's handler; an answer refuses the request with it. Gets the options of
// the matched route (defaults for a path without one).
using HttpGate = std::function<std::optional<HttpResponse>(const HttpRequest&, const RouteOptions&)>;

struct ServerLimits {
  // From accepting a connection (or the first byte of a later request on it)
  // to the end of the request head.
  std::chrono::milliseconds head{10000};
  // A whole body within this of its first byte, or within `pace` per 64 KiB
  // received when that is longer, so that large bodies sent steadily pass.
  std::chrono::milliseconds body{30000};
  // A whole answer within this of its first byte, or `pace` per 64 KiB.
  std::chrono::milliseconds answer{30000};
  std::chrono::milliseconds pace{1000};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle{60000};
  // Open connections at most; more are answered 503 and closed at once.
  // 0: from the open-file limit, keeping descriptors in reserve for the rest
  // of the process and for the outgoing calls of the routes' lanes.
  std::size_t max_connections = 0;
  // Bytes that unfinished requests (heads and bodies) may hold across all
  // connections; a request that does not fit is answered 503 at once. A body
  // over `large_body` counts against half of it, so a few large slow bodies
  // cannot lock out the small requests.
  std::size_t memory_budget = std::size_t{64} << 20;
  std::size_t large_body = std::size_t{1} << 20;
  // Handlers of routes without a lane running at once.
  std::size_t handlers = 64;
  // Event-loop threads; 0: one per processor, at most 4.
  std::size_t loops = 0;
};

// A memory setting given in MiB on the command line, in bytes; fails for
// less than 1 MiB as `invalid --flag N: at least 1 (MiB) is needed`.
Result<std::size_t> mebibytes_setting(std::string_view flag, int mebibytes);

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // closes at once if still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact path match; any method. Unknown paths answer 404 "404 page not found".
  void handle(std::string path, HttpHandler handler, RouteOptions options = {});
  // Every path that starts with `prefix` and has no exact route; the longest
  // matching prefix wins. "/" catches everything else.
  void handle_prefix(std::string prefix, HttpHandler handler, RouteOptions options = {});

  // Sets the gate every request passes (before serve()); none by default.
  void set_gate(HttpGate gate);

  // Replaces the limits (before serve()); the defaults are what services use.
  void set_limits(ServerLimits limits);

  // Binds and listens ("0.0.0.0", port; port 0 picks a free one). Errors read
  // "listen tcp 0.0.0.0:19999: bind: address already in use".
  Result<void> listen(std::string_view address, std::uint16_t port);
  // The bound port (after listen).
  std::uint16_t port() const;

  // Accepts and serves until shutdown() or close(); returns ok then. Call after
  // listen(); blocks the calling thread.
  Result<void> serve();

  // Stops accepting, lets requests in progress finish, closes idle connections;
  // after `deadline` closes whatever is left. Returns an error when the deadline
  // passed with requests still running.
  Result<void> shutdown(std::chrono::milliseconds deadline);
  // Closes the listener and every connection at once.
  void close();

  // Connections open now, with those whose handler still runs (for tests).
  std::size_t open_connections() const;
  // Bytes of the memory budget that unfinished requests hold now.
  std::size_t memory_held() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvo
