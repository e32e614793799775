#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/files.hpp"
#include "platform/http_fd_stream.hpp"
#include "platform/service_thread.hpp"

namespace tolvo {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using http_detail::FdStream;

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

struct Route {
  HttpHandler handler;
  RouteOptions options;
};

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  int fd;
  // Waiting for the first byte of a request. Atomic, as is the server's
  // `stopping`, so that requests take no server-wide lock: a connection
  // stores `idle` before it loads `stopping`, a stop stores `stopping` before
  // it loads `idle`, so one of the two always sees the other.
  std::atomic<bool> idle{true};
};

// After a response we close without reading all the client sent (a cut body,
// a malformed request), the unread bytes would make the kernel answer with a
// reset that can destroy the response in flight. Half-close, then discard a
// bounded amount of input for a short while so the client gets our answer.
void lingering_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval wait{0, 500 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char sink[16384];
  std::size_t discarded = 0;
  while (discarded < 256 * 1024) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    discarded += static_cast<std::size_t>(n);
  }
}

std::string format_address(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

constexpr std::string_view bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view service_unavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
constexpr std::string_view header_too_large =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

void write_raw(int fd, std::string_view bytes) {
  FdStream stream(fd);
  boost::system::error_code ec;
  std::size_t written = 0;
  while (written < bytes.size()) {
    std::size_t n =
        stream.write_some(boost::asio::const_buffer(bytes.data() + written, bytes.size() - written), ec);
    if (ec) return;
    written += n;
  }
}

// Connections a server takes at most by default: the open-file limit less a
// reserve for state files, outgoing calls and logs.
std::size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max<std::size_t>(64, files / 8);
  return files > reserve + 16 ? files - reserve : 16;
}

// Answers a connection over the cap and closes it. What the client already
// sent is read first, so that closing does not reset the answer away.
void refuse_connection(int fd) {
  char sink[16384];
  for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::send(fd, service_unavailable.data(), service_unavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  // Registered before serve(); read without a lock by connection threads.
  std::unordered_map<std::string, Route, PathHash, std::equal_to<>> routes;
  std::vector<std::pair<std::string, Route>> prefix_routes;  // longest prefix first
  HttpGate gate;                                              // set before serve()

  mutable std::mutex mu;
  std::condition_variable changed;  // a connection ended or serve() returned
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};  // shutdown() or close() was called
  bool serving = false;
  std::list<Connection> connections;
  ServerLimits limits;  // set before serve()

  // Wakes every blocked read and accept; the owning threads close the
  // descriptors themselves, so no descriptor number is reused under them.
  void interrupt_all_locked(bool idle_only) {
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    for (auto& c : connections) {
      if (!idle_only || c.idle) ::shutdown(c.fd, SHUT_RDWR);
    }
  }

  void serve_connection(std::list<Connection>::iterator self, std::string remote);
  // Reads one request and answers it. Returns whether to keep the connection.
  bool serve_request(FdStream& stream, beast::flat_buffer& buffer, HttpRequest& request,
                     bool& linger, std::chrono::steady_clock::time_point head_deadline);
};

bool HttpServer::Impl::serve_request(FdStream& stream, beast::flat_buffer& buffer,
                                     HttpRequest& request, bool& linger,
                                     std::chrono::steady_clock::time_point head_deadline) {
  boost::system::error_code ec;
  http::request_parser<http::empty_body> head;
  head.header_limit(1 << 20);
  head.body_limit(boost::none);  // checked against Content-Length when the header ends
  stream.set_read_limits(head_deadline, std::nullopt);
  try {
    http::read_header(stream, buffer, head, ec);
  } catch (const std::length_error&) {
    // The parser keeps no field name or value of 64 KiB or more.
    write_raw(stream.fd(), header_too_large);
    linger = true;
    return false;
  }
  if (ec) {
    if (ec == http::error::end_of_stream) return false;
    if (ec == http::error::header_limit) {
      write_raw(stream.fd(), header_too_large);
    } else if (ec.category() != boost::system::system_category() && ec != boost::asio::error::eof) {
      write_raw(stream.fd(), bad_request);
    }
    linger = true;
    return false;
  }

  stream.set_read_limits(std::nullopt, limits.stall);  // the body may take long, not stall
  const auto& header = head.get();
  std::string_view target = header.target();
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  auto route = routes.find(path);
  const Route* found = route == routes.end() ? nullptr : &route->second;
  if (!found) {
    for (const auto& [prefix, candidate] : prefix_routes) {
      if (path.starts_with(prefix)) {
        found = &candidate;
        break;
      }
    }
  }

  request.method.assign(header.method_string());
  request.target.assign(target);
  request.path.assign(path);
  if (question == std::string_view::npos) {
    request.query.clear();
  } else {
    request.query.assign(target.substr(question + 1));
  }
  request.headers.clear();
  for (const auto& field : header) {
    request.headers.emplace_back(field.name_string(), field.value());
  }
  request.body.clear();
  request.body_truncated = false;
  bool keep_alive = head.keep_alive();
  const unsigned version = header.version() == 10 ? 10 : 11;

  std::optional<HttpResponse> refused;
  if (gate) refused = gate(request, found ? found->options : RouteOptions{});
  if (refused && !head.is_done()) {
    // The body stays unread: answer, then close.
    keep_alive = false;
    linger = true;
  }

  if (!refused && !head.is_done()) {
    auto expect = header[http::field::expect];
    if (beast::iequals(expect, "100-continue") && header.version() >= 11) {
      write_raw(stream.fd(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }

  if (refused) {
    // Nothing more to read.
  } else if (found && found->options.body_limit) {
    const std::size_t limit = *found->options.body_limit;
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(boost::none);
    char chunk[16384];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (ec.category() != boost::system::system_category() && ec != boost::asio::error::eof) {
          write_raw(stream.fd(), bad_request);
        }
        linger = true;
        return false;
      }
      std::size_t n = sizeof chunk - parser.get().body().size;
      std::size_t room = limit - request.body.size();
      if (n > room) {
        request.body.append(chunk, room);
        request.body_truncated = true;
        break;
      }
      request.body.append(chunk, n);
    }
    if (request.body_truncated) {
      keep_alive = false;
      linger = true;
    }
  } else if (!head.is_done()) {
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(boost::none);
    http::read(stream, buffer, parser, ec);
    if (ec) {
      if (ec.category() != boost::system::system_category() && ec != boost::asio::error::eof) {
        write_raw(stream.fd(), bad_request);
      }
      linger = true;
      return false;
    }
    request.body = std::move(parser.get().body());
  }

  stream.set_read_limits(std::nullopt, std::nullopt);
  HttpResponse answer = refused ? std::move(*refused)
                        : found  ? found->handler(request)
                                 : HttpResponse::text(404, "404 page not found");

  if (stopping) keep_alive = false;

  http::response<http::string_body> response;
  response.version(version);
  unsigned status = answer.status >= 100 && answer.status <= 999 ? static_cast<unsigned>(answer.status) : 500;
  response.result(status);
  bool has_type = false;
  for (const auto& [name, value] : answer.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    if (beast::iequals(name, "Content-Type")) has_type = true;
    response.insert(name, value);
  }
  if (!has_type && !answer.body.empty()) {
    response.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  response.keep_alive(keep_alive);
  // 1xx, 204 and 304 carry no body.
  bool bodyless = status < 200 || status == 204 || status == 304;
  if (bodyless) answer.body.clear();
  std::size_t length = answer.body.size();
  response.body() = std::move(answer.body);
  if (request.method == "HEAD") {
    response.content_length(length);
    http::response_serializer<http::string_body> serializer(response);
    http::write_header(stream, serializer, ec);
  } else {
    if (!bodyless) response.content_length(length);
    http::write(stream, response, ec);
  }
  if (ec) return false;
  return keep_alive;
}

void HttpServer::Impl::serve_connection(std::list<Connection>::iterator self, std::string remote) {
  const int fd = self->fd;
  // The stream, buffer and request of the connection end with this scope,
  // before the connection leaves the list: whoever waits for the list to
  // empty (a closing server, a test) never outlives them.
  {
    FdStream stream(fd);
    beast::flat_buffer buffer;
    HttpRequest request;
    request.remote_address = std::move(remote);
    bool linger = false;
    using clock = std::chrono::steady_clock;
    // A fresh connection has the head limit from its start; a kept-alive one
    // waits idle for the next request and then has the head limit for it.
    clock::time_point head_deadline = clock::now() + limits.head;
    bool fresh = true;
    for (;;) {
      if (buffer.size() == 0) {
        stream.set_read_limits(fresh ? head_deadline : clock::now() + limits.idle, std::nullopt);
        boost::system::error_code ec;
        std::size_t n = stream.read_some(buffer.prepare(4096), ec);
        if (ec) break;
        buffer.commit(n);
      }
      if (!fresh) head_deadline = clock::now() + limits.head;
      fresh = false;
      self->idle = false;
      if (stopping) break;
      bool keep = false;
      try {
        keep = serve_request(stream, buffer, request, linger, head_deadline);
      } catch (...) {
        // A handler or the parser threw; drop this connection, keep serving.
        keep = false;
      }
      self->idle = true;
      if (stopping) keep = false;
      if (!keep) break;
    }
    if (linger) lingering_close(fd);
  }
  {
    std::lock_guard lock(mu);
    connections.erase(self);
    changed.notify_all();
  }
  ::close(fd);
}

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}

HttpServer::~HttpServer() {
  close();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->connections.empty() && !impl_->serving; });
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
  impl_->routes.insert_or_assign(std::move(path), Route{std::move(handler), options});
}

void HttpServer::handle_prefix(std::string prefix, HttpHandler handler, RouteOptions options) {
  auto& routes = impl_->prefix_routes;
  std::erase_if(routes, [&](const auto& entry) { return entry.first == prefix; });
  auto at = std::find_if(routes.begin(), routes.end(),
                         [&](const auto& entry) { return entry.first.size() < prefix.size(); });
  routes.insert(at, {std::move(prefix), Route{std::move(handler), options}});
}

Result<void> HttpServer::listen(std::string_view address, std::uint16_t port) {
  std::string host(address.empty() ? "0.0.0.0" : address);
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
  std::string context = "listen tcp " + shown;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return fail(context + ": lookup " + host + ": no such host");
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int code = errno;
    ::freeaddrinfo(found);
    return fail(context + ": socket: " + errno_text(code));
  }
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
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::uint16_t bound_port = bound.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);

  std::lock_guard lock(impl_->mu);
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
  int listen_fd;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopping) return ok();
    if (impl.listen_fd < 0) return fail("serve: not listening");
    if (impl.serving) return fail("serve: already serving");
    impl.serving = true;
    listen_fd = impl.listen_fd;
    if (impl.limits.max_connections == 0) impl.limits.max_connections = default_max_connections();
  }
  timeval send_limit{};
  send_limit.tv_sec = static_cast<time_t>(impl.limits.stall.count() / 1000);
  send_limit.tv_usec = static_cast<suseconds_t>(impl.limits.stall.count() % 1000 * 1000);
  Result<void> result = ok();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      {
        std::lock_guard lock(impl.mu);
        if (impl.stopping) break;
      }
      if (code == EINTR || code == ECONNABORTED) continue;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors or memory: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = fail("accept tcp: " + errno_text(code));
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An answer the client stops taking ends the connection.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    std::list<Connection>::iterator connection;
    {
      std::lock_guard lock(impl.mu);
      if (impl.stopping) {
        ::close(fd);
        break;
      }
      if (impl.connections.size() >= impl.limits.max_connections) {
        refuse_connection(fd);
        continue;
      }
      impl.connections.emplace_back(fd);
      connection = std::prev(impl.connections.end());
    }
    try {
      start_service_thread([self = impl_, connection, remote = format_address(peer)]() mutable {
        self->serve_connection(connection, std::move(remote));
      });
    } catch (...) {
      std::lock_guard lock(impl.mu);
      impl.connections.erase(connection);
      ::close(fd);
    }
  }
  std::lock_guard lock(impl.mu);
  if (impl.listen_fd >= 0) {
    ::close(impl.listen_fd);
    impl.listen_fd = -1;
  }
  impl.serving = false;
  impl.changed.notify_all();
  return result;
}

Result<void> HttpServer::shutdown(std::chrono::milliseconds deadline) {
  Impl& impl = *impl_;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(impl.mu);
  impl.stopping = true;
  impl.interrupt_all_locked(/*idle_only=*/true);
  if (impl.changed.wait_until(lock, until, [&] { return impl.connections.empty(); })) return ok();
  impl.interrupt_all_locked(/*idle_only=*/false);
  return fail("context deadline exceeded");
}

void HttpServer::close() {
  std::lock_guard lock(impl_->mu);
  impl_->stopping = true;
  impl_->interrupt_all_locked(/*idle_only=*/false);
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace tolvo
