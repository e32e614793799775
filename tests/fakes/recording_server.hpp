// The server under every stand-in: an HttpServer on 127.0.0.1 that serves on
// a thread of its own and keeps every request it receives, routed or not, with
// the status it answered, so that a test can check exactly what the program
// sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

// `text` with its %XX escapes decoded (a malformed escape is kept as it is),
// and with `plus_is_space` a "+" read as a space, as in a query.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The segments of a raw path, each decoded, so that "o%2Fr" stays one:
// "/api/v1/repos/o%2Fr" gives {"api", "v1", "repos", "o/r"}.
std::vector<std::string> path_segments(std::string_view path);

// The decoded value of `key` in a raw query ("a=1&b=x%20y"): empty for a key
// without "=", nullopt when the key is absent.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// A request as it arrived (the raw target, path and query with their escapes,
// headers, body) and the status it was answered with: 0 while unanswered.
struct RecordedRequest : HttpRequest {
  int status = 0;

  // The first header named `name` (any case); empty when there is none.
  std::string header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view key) const {
    return fakes::query_param(query, key);
  }
};

class RecordingServer {
 public:
  using Requests = std::vector<RecordedRequest>;

  RecordingServer() = default;
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // Routes, as HttpServer's; a path without one is answered 404 "404 page not
  // found" and recorded too. Every request is recorded before its handler
  // runs, so that one that never gets an answer is seen as well.
  void handle(std::string path, HttpHandler handler);
  void handle_prefix(std::string prefix, HttpHandler handler);

  // Listens on 127.0.0.1:port (0: the kernel's choice) and serves on a
  // thread of its own: listen() and serve(), the two apart where something
  // made with the port must exist before any handler runs.
  Result<void> start(std::uint16_t port = 0);
  Result<void> listen(std::uint16_t port = 0);
  void serve();
  // Closes the listener and every connection and ends the serving thread;
  // with a `grace`, requests in progress first get up to that long to finish.
  // Handlers that wait must be released before. Idempotent.
  void stop(std::chrono::milliseconds grace = {});

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string url() const;

  // Every request so far, oldest first.
  Requests requests() const;
  // The requests to exactly `path`, and those whose path starts with `prefix`.
  Requests requests_to(std::string_view path) const;
  Requests requests_under(std::string_view prefix) const;
  // Waits until `done` holds for the requests so far (every arrival and every
  // answer looks again); false when `limit` passes first.
  bool wait_until(const std::function<bool(const Requests&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  HttpHandler recorded(HttpHandler handler);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Requests requests_;
  bool catch_all_ = false;  // a "/" prefix route exists
  std::thread serving_;
  // Last: destroyed first, so that connection threads end before the records
  // they write.
  HttpServer server_;
};

}  // namespace tolvo::fakes
