#include "platform/http_event_loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/files.hpp"
#include "platform/http_request_parser.hpp"
#include "platform/tcp_peer.hpp"

namespace tolvo::http_detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view service_unavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
constexpr std::string_view header_too_large =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view coding_not_supported =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 30\r\nConnection: close\r\n\r\ntransfer coding not supported\n";
constexpr std::string_view continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::size_t scratch_size = 64 * 1024;
// The unit of the pace at which long bodies and answers must move.
constexpr std::size_t pace_unit = 64 * 1024;
// A body of unknown length takes its budget in steps of this much.
constexpr std::size_t body_step = 64 * 1024;
// After an answer we close without reading all the client sent (a cut body,
// a malformed or refused request), the unread bytes would make the kernel
// answer with a reset that can destroy the answer in flight. So we half-close
// and discard up to this much input for a short while.
constexpr std::size_t linger_bytes = 256 * 1024;
constexpr std::chrono::milliseconds linger_time{500};

// Tags of the two descriptors that are not connections.
char listen_tag;
char wake_tag;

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

// Whether a request's body is framed as we can read it (RFC 9112, 6.1): no
// Transfer-Encoding, or "chunked" alone. Any other coding, or chunked given
// twice or beside another, leaves the body's end unknown.
bool chunked_or_none(const Headers& headers) {
  int seen = 0;
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (!beast::iequals(name, "Transfer-Encoding")) continue;
    ++seen;
    std::string_view coding = value;
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    chunked = beast::iequals(coding, "chunked");
  }
  return seen == 0 || (seen == 1 && chunked);
}

// The time a transfer of `bytes` may take: `base`, or `pace` per 64 KiB.
std::chrono::milliseconds allowance(std::chrono::milliseconds base, std::chrono::milliseconds pace,
                                    std::size_t bytes) {
  const auto paced = pace * static_cast<std::int64_t>(bytes / pace_unit);
  return std::max(base, paced);
}

}  // namespace

const Route* ServerCore::find(std::string_view path) const {
  if (auto exact = routes.find(path); exact != routes.end()) return &exact->second;
  for (const auto& [prefix, route] : prefix_routes) {
    if (path.starts_with(prefix)) return &route;
  }
  return nullptr;
}

void ServerCore::request_stop(Stop how) {
  int now = stop.load();
  while (now < static_cast<int>(how) && !stop.compare_exchange_weak(now, static_cast<int>(how))) {
  }
  std::lock_guard lock(mu);
  // Refuses new connections at once, also before the loops see the request.
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  for (const auto& loop : loops) loop->wake();
}

void ServerCore::connection_ended() {
  if (live.fetch_sub(1) != 1) return;
  std::lock_guard lock(mu);
  changed.notify_all();
}

struct EventLoop::Conn final : PeerAccount {
  enum class State { head, body, handling, writing, lingering };

  Conn(ServerCore& server, int descriptor, std::string peer)
      : core(server), fd(descriptor), remote(std::move(peer)) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
    core.connection_ended();
  }

  // Looked up only when a gate or a handler asks: most requests never need
  // it. A handler on the pool may ask while the loop closes the connection.
  std::optional<uid_t> uid() const override {
    std::lock_guard lock(account_mu);
    if (!account_known && fd >= 0) {
      auto found = tcp_peer_uid(fd);
      if (found) account = *found;
      account_known = true;
    }
    return account;
  }

  ServerCore& core;
  int fd;
  const std::string remote;
  State state = State::head;
  bool fresh = true;    // no request yet: the head deadline runs from the accept
  bool resume = false;  // an answer went out: parse what is unread before reading more
  // The socket may hold input we have not read: the last read filled the
  // buffer, or an event came since. Reading only then saves a read per
  // request that would find nothing; a new arrival always brings an event.
  bool readable = true;
  bool peer_closed = false;  // the client's end is shut: read until the end shows
  bool awaiting_commit = false;  // the answer is ready and waits for its route's commit
  std::string unread;   // bytes read and not yet parsed
  std::list<ConnPtr>::iterator at;

  // The request under way.
  std::unique_ptr<HttpRequest> request;
  std::optional<RequestParser> parser;
  RequestBudget::Share share;
  const Route* route = nullptr;
  std::size_t head_bytes = 0;
  unsigned version = 11;
  bool head_only = false;  // HEAD: the answer's head alone
  bool keep_alive = false;
  bool linger = false;
  Clock::time_point deadline;
  Clock::time_point started;  // of the body or the answer
  std::size_t body_seen = 0;

  // The answer being written.
  std::string out_head;
  std::string out_body;
  std::size_t out_sent = 0;
  std::size_t discarded = 0;

  // The client's account, once asked for (see uid()). The lock is also held
  // while the descriptor is closed.
  mutable std::mutex account_mu;
  mutable bool account_known = false;
  mutable std::optional<uid_t> account;
};

Result<std::shared_ptr<EventLoop>> EventLoop::create(std::shared_ptr<ServerCore> core) {
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return fail("epoll: " + errno_text(errno));
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int code = errno;
    ::close(epoll_fd);
    return fail("eventfd: " + errno_text(code));
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wake_tag;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event);
  return std::shared_ptr<EventLoop>(new EventLoop(std::move(core), epoll_fd, wake_fd));
}

EventLoop::EventLoop(std::shared_ptr<ServerCore> core, int epoll_fd, int wake_fd)
    : core_(std::move(core)), epoll_fd_(epoll_fd), wake_fd_(wake_fd), scratch_(new char[scratch_size]) {
  const auto& limits = core_->limits;
  auto shortest = std::min({limits.head, limits.body, limits.answer, limits.idle});
  sweep_every_ = std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

EventLoop::~EventLoop() {
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::run() {
  epoll_event listen_event{};
  listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
  listen_event.data.ptr = &listen_tag;
  accepting_ = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, core_->listen_fd, &listen_event) == 0;

  constexpr int batch = 128;
  epoll_event events[batch];
  now_ = Clock::now();
  Clock::time_point next_sweep = now_ + sweep_every_;
  while (!stop_requested()) {
    int n = ::epoll_wait(epoll_fd_, events, batch, wait_ms(next_sweep));
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listen_tag) {
        accept_all();
      } else if (tag == &wake_tag) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        finish_handlers();
      } else {
        Conn& c = *static_cast<Conn*>(tag);
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peer_closed = true;
        if (events[i].events & EPOLLIN) c.readable = true;
        if (c.fd >= 0) drive(c);
      }
    }
    commit_round();
    closed_.clear();
    if (now_ >= next_sweep) {
      sweep();
      closed_.clear();
      next_sweep = now_ + sweep_every_;
    }
    if (accept_again_ && now_ >= *accept_again_ && core_->stop.load() == 0) {
      accept_again_.reset();
      accepting_ = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, core_->listen_fd, &listen_event) == 0;
    }
  }
  // Closing: every connection goes now; a handler still running finds its
  // connection closed and its answer is dropped.
  {
    std::lock_guard lock(done_mu_);
    ended_ = true;
    done_.clear();
  }
  while (!conns_.empty()) close(*conns_.front());
  closed_.clear();
}

// How long the loop may sleep: until the next sweep while it has connections,
// until accepting resumes after a pause, and with neither for as long as
// nothing happens, so that an idle service does not wake up.
int EventLoop::wait_ms(Clock::time_point next_sweep) const {
  std::optional<Clock::time_point> until;
  if (!conns_.empty()) until = next_sweep;
  if (accept_again_) until = until ? std::min(*until, *accept_again_) : *accept_again_;
  if (!until) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*until - now_).count();
  return static_cast<int>(std::max<std::int64_t>(wait, 1));
}

// Whether the loop should end; starts a graceful stop on the way.
bool EventLoop::stop_requested() {
  const auto how = static_cast<ServerCore::Stop>(core_->stop.load());
  if (how == ServerCore::Stop::none) return false;
  if (how == ServerCore::Stop::now) return true;
  if (accepting_) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, core_->listen_fd, nullptr);
    accepting_ = false;
  }
  accept_again_.reset();
  // Idle connections go; requests under way finish, and their connections
  // close after the answer.
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = **it++;
    if (c.state == Conn::State::head && !c.parser && c.unread.empty()) close(c);
  }
  closed_.clear();
  return conns_.empty();
}

void EventLoop::accept_all() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(core_->listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) return;
      if (code == EINTR || code == ECONNABORTED) continue;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, core_->listen_fd, nullptr);
      accepting_ = false;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors or memory: pause instead of spinning.
        accept_again_ = now_ + std::chrono::milliseconds(10);
        return;
      }
      if (core_->stop.load() != 0) return;  // the listener was shut down
      {
        std::lock_guard lock(core_->mu);
        if (!core_->failure) core_->failure = Error("accept tcp: " + errno_text(code));
      }
      core_->request_stop(ServerCore::Stop::now);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (core_->live.load() >= core_->limits.max_connections) {
      refuse_connection(fd);
      continue;
    }
    core_->live.fetch_add(1);
    auto conn = std::make_shared<Conn>(*core_, fd, format_address(peer));
    conn->deadline = now_ + core_->limits.head;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = conn.get();
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) continue;  // closed with `conn`
    conn->at = conns_.insert(conns_.end(), conn);
  }
}

// Does all the connection can do now: parse what has arrived, run or hand
// over a handler, write an answer, discard input while lingering.
void EventLoop::drive(Conn& c) {
  for (;;) {
    if (c.fd < 0) return;
    switch (c.state) {
      case Conn::State::handling:
        return;  // the rest waits for the answer
      case Conn::State::writing:
        if (c.awaiting_commit || !flush(c)) return;
        break;
      case Conn::State::lingering:
        discard(c);
        return;
      case Conn::State::head:
      case Conn::State::body:
        if (c.resume) {
          c.resume = false;
          if (!c.unread.empty()) {
            const std::size_t used = take_input(c, c.unread);
            c.unread.erase(0, used);
            break;
          }
        }
        if (!read_input(c)) return;
        break;
    }
  }
}

// Reads once and parses; false when there is nothing more to read now.
bool EventLoop::read_input(Conn& c) {
  if (!c.readable && !c.peer_closed) return false;
  ssize_t n = ::recv(c.fd, scratch_.get(), scratch_size, 0);
  if (n > 0) {
    if (static_cast<std::size_t>(n) < scratch_size) c.readable = false;
    const std::string_view input(scratch_.get(), static_cast<std::size_t>(n));
    if (c.unread.empty()) {
      const std::size_t used = take_input(c, input);
      if (c.fd >= 0) c.unread.assign(input.substr(used));
    } else {
      c.unread.append(input);
      const std::size_t used = take_input(c, c.unread);
      if (c.fd >= 0) c.unread.erase(0, used);
    }
    if (c.fd >= 0 && c.state == Conn::State::head && c.parser &&
        !c.share.grow_to(c.unread.capacity(), 0)) {
      answer_raw(c, service_unavailable);  // a head the budget cannot hold
    }
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    c.readable = false;
    return false;
  }
  close(c);  // the client went away, in a request or between two
  return false;
}

// Parses requests from `input` until the connection must wait for more, for
// a handler or for the client to take an answer; returns the bytes used.
std::size_t EventLoop::take_input(Conn& c, std::string_view input) {
  std::size_t used = 0;
  while (c.fd >= 0 && (c.state == Conn::State::head || c.state == Conn::State::body) &&
         used < input.size()) {
    if (!c.parser) begin_request(c, used);
    boost::system::error_code ec;
    const std::size_t n =
        c.parser->put(boost::asio::const_buffer(input.data() + used, input.size() - used), ec);
    used += n;
    if (c.state == Conn::State::body) pace_body(c, n);
    if (ec == http::error::need_more) {
      // A head is parsed whole or not at all: what is unread starts with it.
      if (c.state == Conn::State::head) c.head_bytes = 0;
      break;
    }
    if (ec) {
      if (c.parser->cut()) {
        dispatch(c);
      } else if (ec == http::error::header_limit || c.parser->field_too_large()) {
        answer_raw(c, header_too_large);
      } else if (ec == http::error::bad_transfer_encoding) {
        answer_raw(c, coding_not_supported);
      } else {
        answer_raw(c, bad_request);
      }
      break;
    }
    if (c.state == Conn::State::head) {
      if (!c.parser->is_header_done()) break;
      on_head(c, used - c.head_bytes);
      continue;
    }
    // A body of unknown length takes its budget as it grows.
    const std::size_t body = c.request->body.size();
    if (body + c.head_bytes > c.share.bytes() &&
        !c.share.grow_to(c.head_bytes + body + body_step, body + body_step)) {
      answer_raw(c, service_unavailable);
      break;
    }
    if (c.parser->is_done()) {
      dispatch(c);
    } else if (n == 0) {
      break;
    }
  }
  return used;
}

void EventLoop::begin_request(Conn& c, std::size_t at) {
  c.request = std::make_unique<HttpRequest>();
  c.parser.emplace(*c.request);
  c.share = RequestBudget::Share(core_->budget.get());
  c.head_bytes = at;  // where the head starts in the input; its length once read
  c.route = nullptr;
  c.keep_alive = false;
  c.linger = false;
  c.version = 11;
  c.head_only = false;
  if (!c.fresh) c.deadline = now_ + core_->limits.head;
  c.fresh = false;
}

// The head is in: decide on the request before any body byte is counted.
void EventLoop::on_head(Conn& c, std::size_t head_bytes) {
  HttpRequest& request = *c.request;
  RequestParser& parser = *c.parser;
  c.head_bytes = head_bytes;
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  request.path.assign(target.substr(0, question));
  if (question != std::string_view::npos) request.query.assign(target.substr(question + 1));
  request.remote_address = c.remote;
  request.peer = &c;
  c.route = core_->find(request.path);
  c.keep_alive = parser.keep_alive();
  c.version = parser.http_version() == 10 ? 10 : 11;
  c.head_only = request.method == "HEAD";

  std::optional<HttpResponse> refused;
  bool close_after = false;  // the body cannot be told from a next request
  if (!chunked_or_none(request.headers)) {
    refused = HttpResponse::text(501, "transfer coding not supported");  // as coding_not_supported
    close_after = true;
  }
  if (!refused && core_->gate) refused = core_->gate(request, c.route ? c.route->options : RouteOptions{});
  // Nothing will read the body: it is never taken in.
  if (!refused && !c.route) refused = HttpResponse::text(404, "404 page not found");
  const std::size_t keep = c.route && c.route->options.body_limit
                               ? *c.route->options.body_limit
                               : std::numeric_limits<std::size_t>::max();
  std::size_t body = 0;
  if (auto length = parser.content_length()) body = static_cast<std::size_t>(std::min<std::uint64_t>(*length, keep));
  if (!refused && !c.share.grow_to(head_bytes + body, body)) {
    refused = HttpResponse::text(503, "503 Service Unavailable");
  }
  if (refused) {
    if (!parser.is_done() || close_after) {
      // The body stays unread: answer, then close.
      c.keep_alive = false;
      c.linger = true;
    }
    c.parser.reset();
    c.state = Conn::State::handling;
    answer(c, std::move(*refused));
    return;
  }
  if (!parser.is_done() && parser.expects_continue() && parser.http_version() >= 11) {
    ::send(c.fd, continue_100.data(), continue_100.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  parser.keep_at_most(keep);
  parser.eager(true);
  c.state = Conn::State::body;
  c.started = now_;
  c.body_seen = 0;
  c.deadline = now_ + core_->limits.body;
  if (parser.is_done()) dispatch(c);
}

void EventLoop::pace_body(Conn& c, std::size_t bytes) {
  c.body_seen += bytes;
  const auto& limits = core_->limits;
  c.deadline = c.started + allowance(limits.body, limits.pace, c.body_seen);
}

void EventLoop::dispatch(Conn& c) {
  if (c.parser->cut()) {
    c.request->body_truncated = true;
    c.keep_alive = false;
    c.linger = true;
  }
  c.parser.reset();
  c.state = Conn::State::handling;
  if (c.route->options.quick) {
    std::optional<HttpResponse> response;
    try {
      response = c.route->handler(*c.request);
    } catch (...) {
      // A handler threw: drop this connection, keep serving.
    }
    c.request.reset();
    c.share.release();
    if (!response) {
      close(c);
      return;
    }
    answer(c, std::move(*response));
    if (const RoundCommit* commit = c.route->options.commit.get()) {
      c.awaiting_commit = true;
      committing_.push_back(*c.at);
      if (std::find(commits_.begin(), commits_.end(), commit) == commits_.end()) commits_.push_back(commit);
    }
    return;
  }
  struct Job {
    std::shared_ptr<EventLoop> loop;
    ConnPtr conn;
    const Route* route;
    std::unique_ptr<HttpRequest> request;
    RequestBudget::Share share;
  };
  auto job = std::make_shared<Job>(
      Job{shared_from_this(), *c.at, c.route, std::move(c.request), std::move(c.share)});
  core_->pool->submit(c.route->options.lane.get(), [job] {
    std::optional<HttpResponse> response;
    try {
      response = job->route->handler(*job->request);
    } catch (...) {
    }
    job->request.reset();
    job->share.release();
    job->loop->handler_done(std::move(job->conn), std::move(response));
  });
}

void EventLoop::commit_round() {
  // Driving an answer out may run the next request of its connection, which
  // may wait for a commit of its own.
  while (!committing_.empty()) {
    std::vector<ConnPtr> conns;
    std::vector<const RoundCommit*> commits;
    conns.swap(committing_);
    commits.swap(commits_);
    bool failed = false;
    for (const RoundCommit* commit : commits) {
      try {
        (*commit)();
      } catch (...) {
        failed = true;  // as with a handler that throws: no answer, the client asks again
      }
    }
    for (const ConnPtr& conn : conns) {
      conn->awaiting_commit = false;
      if (conn->fd < 0) continue;
      if (failed) {
        close(*conn);
      } else {
        drive(*conn);
      }
    }
  }
}

void EventLoop::handler_done(ConnPtr conn, std::optional<HttpResponse> response) {
  bool first;
  {
    std::lock_guard lock(done_mu_);
    if (ended_) return;
    first = done_.empty();
    done_.emplace_back(std::move(conn), std::move(response));
  }
  if (first) wake();
}

void EventLoop::finish_handlers() {
  std::vector<std::pair<ConnPtr, std::optional<HttpResponse>>> done;
  {
    std::lock_guard lock(done_mu_);
    done.swap(done_);
  }
  for (auto& [conn, response] : done) {
    if (conn->fd < 0) continue;
    if (!response) {
      close(*conn);
      continue;
    }
    answer(*conn, std::move(*response));
    drive(*conn);
  }
}

void EventLoop::answer(Conn& c, HttpResponse a) {
  if (core_->stop.load() != 0) c.keep_alive = false;
  const unsigned status = a.status >= 100 && a.status <= 999 ? static_cast<unsigned>(a.status) : 500;
  std::string& out = c.out_head;
  out.clear();
  out += c.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : a.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    if (beast::iequals(name, "Content-Type")) has_type = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_type && !a.body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (c.version == 10 && c.keep_alive) out += "Connection: keep-alive\r\n";
  if (c.version == 11 && !c.keep_alive) out += "Connection: close\r\n";
  // 1xx, 204 and 304 carry no body; HEAD gets the length of the body it does not get.
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (bodyless) a.body.clear();
  if (!bodyless || c.head_only) {
    out += "Content-Length: ";
    out += std::to_string(a.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (c.head_only) a.body.clear();
  c.out_body = std::move(a.body);
  c.out_sent = 0;
  c.state = Conn::State::writing;
  c.started = now_;
  const auto& limits = core_->limits;
  c.deadline = now_ + allowance(limits.answer, limits.pace, c.out_head.size() + c.out_body.size());
}

void EventLoop::answer_raw(Conn& c, std::string_view bytes) {
  c.parser.reset();
  c.request.reset();
  c.share.release();
  c.keep_alive = false;
  c.linger = true;
  c.out_head.assign(bytes);
  c.out_body.clear();
  c.out_sent = 0;
  c.state = Conn::State::writing;
  c.deadline = now_ + core_->limits.answer;
}

// Writes what the client takes of the answer; true when it is all out and
// the connection has moved on.
bool EventLoop::flush(Conn& c) {
  const std::size_t total = c.out_head.size() + c.out_body.size();
  while (c.out_sent < total) {
    iovec parts[2];
    int count = 0;
    if (c.out_sent < c.out_head.size()) {
      parts[count++] = {c.out_head.data() + c.out_sent, c.out_head.size() - c.out_sent};
      if (!c.out_body.empty()) parts[count++] = {c.out_body.data(), c.out_body.size()};
    } else {
      const std::size_t at = c.out_sent - c.out_head.size();
      parts[count++] = {c.out_body.data() + at, c.out_body.size() - at};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
    ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
    if (n >= 0) {
      c.out_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    close(c);
    return false;
  }
  c.request.reset();
  c.out_head.clear();
  std::string().swap(c.out_body);
  if (!c.keep_alive) {
    if (c.linger) {
      linger(c);
    } else {
      close(c);
    }
    return false;
  }
  c.state = Conn::State::head;
  c.resume = true;
  c.deadline = now_ + core_->limits.idle;
  if (c.unread.empty() && c.unread.capacity() > 4096) std::string().swap(c.unread);
  return true;
}

void EventLoop::linger(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  std::string().swap(c.unread);
  c.state = Conn::State::lingering;
  c.discarded = 0;
  c.deadline = now_ + linger_time;
  discard(c);
}

void EventLoop::discard(Conn& c) {
  for (;;) {
    ssize_t n = ::recv(c.fd, scratch_.get(), scratch_size, 0);
    if (n > 0) {
      c.discarded += static_cast<std::size_t>(n);
      if (c.discarded < linger_bytes) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    close(c);
    return;
  }
}

void EventLoop::close(Conn& c) {
  if (c.fd >= 0) {
    // Out of the interest list first: a child forked meanwhile may hold the
    // socket open, and the kernel would go on reporting events for it, each
    // naming this connection after it is freed.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    std::lock_guard lock(c.account_mu);
    ::close(c.fd);
    c.fd = -1;
  }
  c.parser.reset();
  c.share.release();
  closed_.push_back(std::move(*c.at));
  conns_.erase(c.at);
}

// Ends the connections whose deadline has passed: a head, a body or an
// answer too slow, a keep-alive connection idle too long.
void EventLoop::sweep() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = **it++;
    if (c.state != Conn::State::handling && now_ >= c.deadline) close(c);
  }
}

}  // namespace tolvo::http_detail
