/*
 * Gathers routes, a gate, limits and a listening socket in a core shared with the event loops,
 * then serves from it. serve() builds the memory budget, the handler pool and the loops from those
 * settings, runs one loop on the calling thread and the rest on their own, and returns when each
 * has ended. The core's mutex guards the listener, port, limits and loop list; routes and the gate
 * are stored without it, so they have to be in place before serve(). Stopping goes through
 * request_stop(), and one condition variable wakes those waiting for connections or loops to end.
 */
#include "platform/http_server.hpp"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/string.hpp>

#include "platform/files.hpp"
#include "platform/http_event_loop.hpp"
#include "platform/service_thread.hpp"

namespace tolvo {

namespace beast = boost::beast;
using http_detail::EventLoop;
using http_detail::ServerCore;

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string_view message) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  // One byte beyond the message leaves room for the newline without a second allocation.
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  response.body.push_back('\n');
  return response;
}


namespace {

// Connections a server takes at most by default: the open-file limit less a
// reserve for state files, logs and outgoing calls, and two descriptors for
// each handler of a lane that may be calling out at once.
std::size_t default_max_connections(std::size_t lane_handlers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
  // With 1024 files and no lanes the reserve is max(64, 128) = 128, which leaves 896 connections;
  // 20 lane handlers take 40 more and leave 856.
  const std::size_t reserve = std::max<std::size_t>(64, files / 8) + 2 * lane_handlers;
  // Compared before subtracting because the numbers are unsigned: with 64 files the reserve is 64
  // already, and the floor of 16 applies.
  return files > reserve + 16 ? files - reserve : 16;
}

// Large bodies get memory of their own from the system and give it back when
// freed. Without a fixed threshold the allocator raises it after the first
// large free, and a burst of large bodies then stays in the process's heap.
void return_large_blocks_to_the_system() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

}  // namespace

Result<std::size_t> mebibytes_setting(std::string_view flag, int mebibytes) {
  if (mebibytes < 1) {
    return fail("invalid --" + std::string(flag) + " " + std::to_string(mebibytes) +
                ": at least 1 (MiB) is needed");
  }
  // Widened before the shift, since 2048 MiB would already overflow an int.
  return static_cast<std::size_t>(mebibytes) << 20;
}

// Adds nothing to ServerCore; it only completes the type the header declares, so the header need
// not know the event loop.
struct HttpServer::Impl : ServerCore {};

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}

HttpServer::~HttpServer() {
  close();
  std::unique_lock lock(impl_->mu);
  // Waits for serve() to return and for the last connection to go, so a handler that never returns
  // blocks destruction.
  impl_->changed.wait(lock, [&] { return impl_->live.load() == 0 && !impl_->serving; });
  // Still open only when listen() was called and serve() never ran to its end, as serve() closes
  // the listener itself.
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

void HttpServer::set_limits(ServerLimits limits) {
  std::lock_guard lock(impl_->mu);
  impl_->limits = limits;
}

void HttpServer::set_gate(HttpGate gate) { impl_->gate = std::move(gate); }

void HttpServer::handle(std::string path, HttpHandler handler, RouteOptions options) {
  impl_->routes.insert_or_assign(std::move(path), http_detail::Route{std::move(handler), std::move(options)});
}

void HttpServer::handle_prefix(std::string prefix, HttpHandler handler, RouteOptions options) {
  auto& routes = impl_->prefix_routes;
  // A prefix registered again replaces its earlier route.
  std::erase_if(routes, [&](const auto& entry) { return entry.first == prefix; });
  // Inserting before the first shorter entry keeps the list longest first: "/api/",
  // "/api/v1/repos/" and "/" end up as repos, api, "/", so the first entry that matches a path is
  // the longest one that does.
  auto at = std::find_if(routes.begin(), routes.end(),
                         [&](const auto& entry) { return entry.first.size() < prefix.size(); });
  routes.insert(at, {std::move(prefix), http_detail::Route{std::move(handler), std::move(options)}});
}

Result<void> HttpServer::listen(std::string_view address, std::uint16_t port) {
  std::string host(address.empty() ? "0.0.0.0" : address);
  // A colon marks an IPv6 address, which needs brackets to stand apart from the port: "::1" and 80
  // read "[::1]:80".
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
  std::string context = "listen tcp " + shown;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // Only the first address found is tried.
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return fail(context + ": lookup " + host + ": no such host");
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    // Saved at once, because the cleanup calls may overwrite errno.
    int code = errno;
    ::freeaddrinfo(found);
    return fail(context + ": socket: " + errno_text(code));
  }
  // Lets a restarted service bind while connections of its predecessor linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    int code = errno;
    ::freeaddrinfo(found);
    ::close(fd);
    return fail(context + ": bind: " + errno_text(code));
  }
  ::freeaddrinfo(found);
  if (::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::close(fd);
    return fail(context + ": listen: " + errno_text(code));
  }
  // Asked back from the socket because port 0 lets the kernel choose.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::uint16_t bound_port = bound.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);

  std::lock_guard lock(impl_->mu);
  // An earlier listener goes only now that the new one works; a failed call leaves it in place.
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  impl_->port = bound_port;
  return ok();
}

std::uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Result<void> HttpServer::serve() {
  Impl& impl = *impl_;
  std::size_t count;
  {
    std::lock_guard lock(impl.mu);
    // A stop requested before serving began counts as a finished run, not an error.
    if (impl.stop.load() != 0) return ok();
    if (impl.listen_fd < 0) return fail("serve: not listening");
    if (impl.serving) return fail("serve: already serving");
    auto& limits = impl.limits;
    if (limits.max_connections == 0) {
      // A set, so that a lane shared by several routes reserves its descriptors once; routes
      // without a lane add nothing.
      std::set<const HandlerLane*> lanes;
      for (const auto& [path, route] : impl.routes) lanes.insert(route.options.lane.get());
      for (const auto& [prefix, route] : impl.prefix_routes) lanes.insert(route.options.lane.get());
      std::size_t lane_handlers = 0;
      for (const HandlerLane* lane : lanes) lane_handlers += lane ? lane->concurrency : 0;
      limits.max_connections = default_max_connections(lane_handlers);
    }
    impl.budget = std::make_unique<http_detail::RequestBudget>(limits.memory_budget, limits.large_body);
    impl.pool = std::make_unique<HandlerPool>(limits.handlers);
    // hardware_concurrency() may return 0, which the clamp lifts to 1; 16 processors give 4 loops.
    count = limits.loops > 0 ? limits.loops
                             : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (std::size_t i = 0; i < count; ++i) {
      auto loop = EventLoop::create(impl_);
      if (!loop) {
        // `serving` is still false here, so the call fails without blocking the destructor.
        impl.loops.clear();
        return fail(loop.error());
      }
      impl.loops.push_back(std::move(*loop));
    }
    impl.serving = true;
  }
  return_large_blocks_to_the_system();

  // The first loop runs on the calling thread, the others on threads of
  // their own; serving ends when every loop has.
  std::size_t running = count;
  auto loop_ended = [&] {
    std::lock_guard lock(impl.mu);
    // Counted and notified under the lock, so serve() cannot return and take `running` away before
    // this call is done with it.
    --running;
    impl.changed.notify_all();
  };
  std::vector<std::shared_ptr<EventLoop>> loops;
  {
    std::lock_guard lock(impl.mu);
    loops = impl.loops;
  }
  for (std::size_t i = 1; i < count; ++i) {
    try {
      start_service_thread([loop = loops[i], &loop_ended] {
        loop->run();
        loop_ended();
      });
    } catch (...) {
      // Counting the loop as ended keeps the wait below from lasting forever.
      loop_ended();  // its connections go to the other loops
    }
  }
  loops[0]->run();
  loop_ended();

  std::unique_lock lock(impl.mu);
  impl.changed.wait(lock, [&] { return running == 0; });
  impl.loops.clear();
  if (impl.listen_fd >= 0) {
    ::close(impl.listen_fd);
    impl.listen_fd = -1;
  }
  impl.serving = false;
  impl.changed.notify_all();
  if (impl.failure) return fail(*impl.failure);
  return ok();
}

Result<void> HttpServer::shutdown(std::chrono::milliseconds deadline) {
  Impl& impl = *impl_;
  // Fixed before the stop is requested, so the time that takes counts too.
  auto until = std::chrono::steady_clock::now() + deadline;
  impl.request_stop(ServerCore::Stop::graceful);
  std::unique_lock lock(impl.mu);
  if (impl.changed.wait_until(lock, until, [&] { return impl.live.load() == 0; })) return ok();
  lock.unlock();
  // Does not wait again: a handler still running ends later, and open_connections() counts it
  // until then.
  impl.request_stop(ServerCore::Stop::now);
  return fail("context deadline exceeded");
}

void HttpServer::close() { impl_->request_stop(ServerCore::Stop::now); }

std::size_t HttpServer::open_connections() const { return impl_->live.load(); }

std::size_t HttpServer::memory_held() const {
  std::lock_guard lock(impl_->mu);
  // The budget exists only once serve() has made it.
  return impl_->budget ? impl_->budget->held() : 0;
}

}  // namespace tolvo
