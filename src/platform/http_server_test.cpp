/*
 * Runs real servers on loopback ports and checks what a client sees: routing, body limits,
 * deadlines, memory and connection caps, lanes and the ways to stop. Most tests use a fixture that
 * offers an echo route and runs serve() on another thread; routes, gate and limits are set before
 * start(), because serving begins there. RawConnection sends exact bytes and shows when a
 * connection ends, while HttpClient stands in where the wire does not matter. Handlers run on the
 * server's threads, so what they share with a test is atomic, behind a mutex or passed through a
 * promise, and effects that come later are polled with eventually().
 */
#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "support/eventually.hpp"

namespace tolvo {
namespace {

namespace http = boost::beast::http;

// A raw loopback connection, for what a ready-made client would hide.
class RawConnection {
 public:
  // connect() returns once the kernel has queued the connection, which may be before the server
  // accepts it; tests that count connections therefore wait for the count.
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed connection into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next response, or nullopt when the connection ended first.
  std::optional<http::response<http::string_body>> read_response() {
    // A new parser for each response, while buffer_ lives on between calls: bytes past the end of
    // one answer stay there for the next, so pipelined answers can be read one by one.
    http::response_parser<http::string_body> parser;
    // Without this the parser refuses bodies over its default limit.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    for (;;) {
      if (buffer_.size() > 0) {
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (parser.is_done()) return parser.release();
        // need_more only says that the answer is incomplete so far; the bytes not yet used stay in
        // the buffer and more are received behind them.
        if (ec && ec != http::error::need_more) return std::nullopt;
        // Progress without an error may leave parsable bytes behind, so they are tried before
        // recv() blocks for new ones.
        if (!ec && used > 0) continue;
      }
      auto space = buffer_.prepare(65536);
      ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n <= 0) {
        // An answer without a length ends with the connection.
        if (n == 0 && parser.got_some()) {
          parser.put_eof(ec);
          if (!ec && parser.is_done()) return parser.release();
        }
        return std::nullopt;
      }
      buffer_.commit(static_cast<std::size_t>(n));
    }
  }

  // Everything until the server closes.
  std::string read_all() {
    // Starts with what read_response() received but did not use, so nothing between the two calls
    // is lost.
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when the server closes the connection within `wait` (reads and
  // drops whatever comes before).
  bool closed_within(std::chrono::seconds wait) {
    // The timeout stays set on the socket and also applies to later reads.
    timeval limit{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      // A timeout shows as EAGAIN and means the connection is still open; another error, such as a
      // reset, counts as closed.
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

  // Ends only the sending side: the server sees the end of the stream while this end can still
  // read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // True when the server closed the connection (end of stream or reset).
  bool closed_by_server() {
    // Bytes left over from an earlier read mean the server sent more than the test took, so that
    // is not a clean end. Otherwise recv() blocks until a byte or the end arrives; a byte that
    // arrives is consumed.
    if (buffer_.size() > 0) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  boost::beast::flat_buffer buffer_;
};

using test_support::eventually;

// Owns one server and the future of its serve() call. A test adds its routes and limits first and
// calls start() after; TearDown stops the server whatever state the test left it in.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.handle("/echo", [](const HttpRequest& request) {
      HttpResponse response;
      response.headers = {{"Content-Type", "text/plain"}, {"X-Method", request.method}};
      // Puts each part of the request in a fixed place, with the separators kept when a part is
      // empty: a plain GET gives "GET /echo ? ", ending in a space.
      response.body = request.method + " " + request.path + " ?" + request.query + " " +
                      request.body;
      return response;
    });
  }

  void start() {
    // Port 0 picks a free port, so tests running side by side do not collide. Listening happens
    // before the thread starts, so port() and url() are right as soon as start() returns, and
    // early clients wait in the listen queue.
    auto listening = server_.listen("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().message();
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }

  void TearDown() override {
    // Must come before get(), which waits for serve() to return.
    server_.close();
    // Not valid when the test never called start() or has already taken the result itself.
    if (serving_.valid()) {
      EXPECT_TRUE(serving_.get());
    }
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(target);
  }

  HttpServer server_;
  // Declared after server_ and so destroyed before it; the destructor of a future from std::async
  // waits for its thread, which still uses the server.
  std::future<Result<void>> serving_;
};

TEST_F(HttpServerTest, RoutesExactPathsForAnyMethodAndAnswers404Otherwise) {
  start();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // "/echo/" and "/ech" differ from the route by one character, which shows that neither a longer
  // nor a shorter path matches; the query plays no part in matching.
  const Case cases[] = {
      {"GET", "/echo", 200, "GET /echo ? "},
      {"POST", "/echo?a=1&b=2", 200, "POST /echo ?a=1&b=2 payload"},
      {"DELETE", "/echo", 200, "DELETE /echo ? "},
      {"PATCH", "/echo", 200, "PATCH /echo ? payload"},
      {"GET", "/echo/", 404, "404 page not found\n"},
      {"GET", "/ech", 404, "404 page not found\n"},
      {"POST", "/", 404, "404 page not found\n"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    ClientRequest request;
    request.method = c.method;
    request.url = url(c.target);
    if (c.method == "POST" || c.method == "PATCH") request.body = "payload";
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response->body, c.body) << c.method << " " << c.target;
    if (c.status == 404) {
      // Asked for in lower case here and in mixed case below, which also exercises the
      // case-insensitive lookup.
      EXPECT_EQ(header_value(response->headers, "content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header_value(response->headers, "X-Content-Type-Options"), "nosniff");
    }
  }
}

// A quick route's commit runs before any answer of its round goes out, and
// once for all the requests of a round; a commit that throws answers
// nothing, so the client asks again.
TEST(HttpServerCommit, AnswersWaitForTheirRoundsCommitWhichStandsForMany) {
  std::atomic<int> handled{0};
  std::atomic<int> committed{0};  // requests handled when the last commit ran
  std::atomic<int> commits{0};
  std::atomic<bool> throwing{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Runs on the loop's thread after the quick handlers of a round, so blocking in it stalls that
  // loop.
  auto commit = std::make_shared<const RoundCommit>([&] {
    // The first commit holds the loop while the other requests arrive.
    if (++commits == 1) released.wait();
    if (throwing) throw std::runtime_error("output gone");
    // Not reached when the commit throws, so `committed` keeps the count of the last commit that
    // succeeded.
    committed = handled.load();
  });
  HttpServer server;
  // With a single loop the blocked first commit holds back every connection, and the later
  // requests pile up behind it.
  server.set_limits({.loops = 1});
  // The body is the running number of the request, so each answer tells how many had been handled
  // when it was made.
  server.handle("/line", [&](const HttpRequest&) { return HttpResponse{200, {}, std::to_string(++handled)}; },
                RouteOptions{.quick = true, .commit = commit});
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  const std::string request = "POST /line HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx";

  constexpr int count = 10;
  std::vector<std::unique_ptr<RawConnection>> connections;
  connections.push_back(std::make_unique<RawConnection>(server.port()));
  ASSERT_TRUE(connections[0]->send(request));
  // Once the first commit has begun, its round is fixed and the nine requests sent next have to
  // fall into later ones.
  ASSERT_TRUE(eventually([&] { return commits.load() == 1; }));
  for (int i = 1; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(connections.back()->send(request));
  }
  release.set_value();
  for (auto& connection : connections) {
    auto response = connection->read_response();
    ASSERT_TRUE(response);
    // The answer "4" may only be seen once a commit has covered at least four requests.
    EXPECT_GE(committed.load(), std::stoi(response->body())) << "an answer went out before its commit";
  }
  EXPECT_EQ(handled.load(), count);
  // One commit for each request would make ten; fewer shows that at least one commit covered
  // several.
  EXPECT_LT(commits.load(), count);

  throwing = true;
  RawConnection failing(server.port());
  ASSERT_TRUE(failing.send(request));
  // The connection ends without an answer, so the client cannot take the request for done.
  EXPECT_FALSE(failing.read_response());
  throwing = false;
  RawConnection again(server.port());
  ASSERT_TRUE(again.send(request));
  auto answered = again.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->result_int(), 200);
  // There is no fixture here to stop the server, and get() would wait forever without the close.
  server.close();
  EXPECT_TRUE(serving.get());
}

TEST_F(HttpServerTest, PrefixRoutesCatchWhatNoExactRouteTakes) {
  auto named = [](std::string name) {
    // The name is captured by value, because the handler outlives the call that made it.
    return [name](const HttpRequest& request) {
      return HttpResponse{200, {}, name + " " + request.target};
    };
  };
  // Registered as middle, longest, shortest, so the longest match cannot come from the order of
  // the calls.
  server_.handle_prefix("/api/", named("api"));
  server_.handle_prefix("/api/v1/repos/", named("repos"));
  server_.handle_prefix("/", named("rest"));
  start();
  struct Case {
    std::string target, body;
  };
  // "/api" lacks the final slash of "/api/" and so falls to "/". The exact route wins over "/" for
  // "/echo", and "%2F" reaches the handler undecoded because the target is passed as sent.
  const Case cases[] = {
      {"/echo?x=1", "GET /echo ?x=1 "},
      {"/api/v1/repos/o%2Fr/issues/1?limit=50", "repos /api/v1/repos/o%2Fr/issues/1?limit=50"},
      {"/api/v1/admin/users", "api /api/v1/admin/users"},
      {"/api", "rest /api"},
      {"/echo/", "rest /echo/"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto response = client.get(url(c.target));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, c.body) << c.target;
  }
}

TEST_F(HttpServerTest, HeadAnswersHeadersWithoutBody) {
  start();
  RawConnection connection(server_.port());
  // Asks for the close so that read_all() comes to an end; read_response() would take the
  // announced length for a body still to come.
  ASSERT_TRUE(connection.send("HEAD /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all = connection.read_all();
  // 13 is the length of "HEAD /echo ? ", the body a GET-like answer would carry; the text must
  // stop right after the blank line.
  EXPECT_NE(all.find("Content-Length: 13\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << all;
}

TEST_F(HttpServerTest, ReadsWholeLargeBody) {
  // Within the memory budget: half of it for large bodies.
  server_.set_limits({.memory_budget = std::size_t{128} << 20});
  std::atomic<std::size_t> seen{0};
  server_.handle("/big", [&](const HttpRequest& request) {
    seen = request.body.size();
    // Finds any byte that is not 'z', so a hole or a mixed-up piece shows even when the size is
    // right.
    bool intact = request.body.find_first_not_of('z') == std::string::npos;
    return HttpResponse::text(200, intact ? "intact" : "damaged");
  });
  start();
  ClientRequest request;
  request.method = "POST";
  request.url = url("/big");
  request.body.assign(50 * 1024 * 1024, 'z');
  auto response = HttpClient().send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "intact\n");
  EXPECT_EQ(seen.load(), request.body.size());
}

TEST_F(HttpServerTest, ChunkedBodyAndKeepAliveOnOneConnection) {
  start();
  RawConnection connection(server_.port());
  // Two chunks of 5 and 6 bytes, which the handler must see joined as "hello world" with no trace
  // of the chunk framing.
  ASSERT_TRUE(connection.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto first = connection.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "POST /echo ? hello world");
  EXPECT_TRUE(first->keep_alive());

  // Works only if the server consumed the chunked body exactly, final empty chunk included; a
  // leftover byte would spoil the start of this request.
  ASSERT_TRUE(connection.send("GET /echo?again HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = connection.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "GET /echo ?again ");

  // HTTP/1.0 without keep-alive: answered, then closed.
  RawConnection old(server_.port());
  ASSERT_TRUE(old.send("GET /echo HTTP/1.0\r\n\r\n"));
  auto answer = old.read_response();
  ASSERT_TRUE(answer);
  // Beast writes the version as major times ten plus minor, so 10 is HTTP/1.0.
  EXPECT_EQ(answer->version(), 10u);
  EXPECT_TRUE(old.closed_by_server());
}

TEST_F(HttpServerTest, BodyLimitCutsTheBodyAndClosesTheConnection) {
  struct Seen {
    std::string body;
    bool truncated = false;
  };
  std::mutex mu;
  Seen seen;
  // The 16 in the options is their first field, body_limit: the handler sees at most 16 bytes and
  // learns from body_truncated whether more were sent.
  server_.handle(
      "/limited",
      [&](const HttpRequest& request) {
        std::lock_guard lock(mu);
        seen = {request.body, request.body_truncated};
        return HttpResponse::text(202, "taken");
      },
      RouteOptions{16});
  start();

  struct Case {
    std::string name;
    std::string request;
    std::string body;
    bool truncated;
  };
  std::string big(100 * 1024, 'b');
  // The limit itself is not a cut: 16 bytes arrive whole. Chunk sizes are hexadecimal, so the last
  // case sends two chunks of 10 bytes; the first 16 of the 20 are kept and "ghij" is dropped,
  // which shows that the limit counts across chunks.
  const Case cases[] = {
      {"within the limit", "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nshort",
       "short", false},
      {"exactly the limit",
       "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       "0123456789abcdef", false},
      {"over, with a length",
       "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       std::string(16, 'b'), true},
      {"over, chunked",
       "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
       "0123456789abcdef", true},
  };
  for (const auto& c : cases) {
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    auto response = connection.read_response();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->result_int(), 202u) << c.name;
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen.body, c.body) << c.name;
      EXPECT_EQ(seen.truncated, c.truncated) << c.name;
    }
    // After a cut, the rest of the body may still be on its way and would be read as the next
    // request, so only uncut requests keep their connection.
    EXPECT_EQ(response->keep_alive(), !c.truncated) << c.name;
    if (c.truncated) {
      EXPECT_TRUE(connection.closed_by_server()) << c.name;
    }
  }
}

TEST_F(HttpServerTest, TheGateAnswersBeforeTheBodyAndTheHandler) {
  std::atomic<int> handled{0};
  server_.handle(
      "/guarded",
      [&](const HttpRequest&) {
        ++handled;
        return HttpResponse::text(200, "in");
      },
      RouteOptions{.body_limit = 1024, .callers = Callers::this_machine});
  // Records each question to the gate, so the end of the test can check that it was asked once for
  // each request and with the options of the matched route.
  std::vector<std::pair<std::string, Callers>> asked;
  std::mutex mu;
  server_.set_gate([&](const HttpRequest& request, const RouteOptions& route) -> std::optional<HttpResponse> {
    std::lock_guard lock(mu);
    asked.emplace_back(request.path, route.callers);
    if (header_value(request.headers, "X-Refuse")) return HttpResponse::text(403, "forbidden: test");
    return std::nullopt;
  });
  start();

  // Refused with a body still coming: no 100 Continue, the refusal, then the
  // connection ends instead of reading the body as a next request.
  RawConnection refused(server_.port());
  // Only the head is sent and the 100000 bytes never follow, so an answer can only have come from
  // the head.
  ASSERT_TRUE(refused.send("POST /guarded HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n"
                           "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n"));
  auto answer = refused.read_response();
  ASSERT_TRUE(answer);
  // This is the first response on the connection; a 100 Continue sent earlier would have been read
  // in its place.
  EXPECT_EQ(answer->result_int(), 403u);
  EXPECT_EQ(answer->body(), "forbidden: test\n");
  EXPECT_FALSE(answer->keep_alive());
  EXPECT_TRUE(refused.closed_within(std::chrono::seconds(5)));

  // Refused without a body: the connection stays for the next request.
  RawConnection kept(server_.port());
  // Both requests go out in one send. Without a body the end of the refused one is known, so the
  // second can be read right behind it.
  ASSERT_TRUE(kept.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n"
                        "GET /guarded HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = kept.read_response();
  auto second = kept.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result_int(), 403u);
  EXPECT_EQ(second->result_int(), 200u);
  // Of the two requests for /guarded only the one let through reached the handler.
  EXPECT_EQ(handled, 1);

  std::lock_guard lock(mu);
  // /echo was registered without options, so the gate sees the default, Callers::anyone.
  const std::vector<std::pair<std::string, Callers>> expected = {
      {"/guarded", Callers::this_machine}, {"/echo", Callers::anyone}, {"/guarded", Callers::this_machine}};
  EXPECT_EQ(asked, expected);
}

TEST_F(HttpServerTest, MalformedRequestIsRefusedAndServingGoesOn) {
  start();
  // In turn: no request line, a header line without a colon, and a chunk size that is not
  // hexadecimal.
  for (std::string_view garbage : {"NONSENSE\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                                   "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(garbage));
    auto response = connection.read_response();
    // An answer is not required, but one that comes must be a 400; either way the connection has
    // to end.
    if (response) {
      EXPECT_EQ(response->result_int(), 400u) << garbage;
    }
    EXPECT_TRUE(connection.closed_by_server()) << garbage;
  }
  auto response = HttpClient().get(url("/echo"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
}

// A body whose end we cannot find is refused with its connection: read any
// other way, its bytes would become a second request (smuggled past a proxy
// that reads them as one).
TEST_F(HttpServerTest, TransferCodingsOtherThanChunkedAloneAreRefused) {
  start();
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The codings other than chunked alone: one not chunked at all, one with chunked not last,
  // identity, and chunked given twice in two header lines.
  for (std::string_view coding : {"gzip", "chunked, identity", "identity", "chunked\r\nTransfer-Encoding: chunked"}) {
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(coding) +
                                "\r\n\r\n" + smuggled));
    auto response = connection.read_response();
    ASSERT_TRUE(response) << coding;
    EXPECT_EQ(response->result_int(), 501u) << coding;
    EXPECT_EQ(response->body(), "transfer coding not supported\n");
    // The echo route would repeat the query, so the word would show up if the trailing bytes had
    // been served as a request.
    EXPECT_EQ(connection.read_all().find("smuggled"), std::string::npos) << coding;
  }
  RawConnection chunked(server_.port());
  // Coding names are matched without regard to case, so "Chunked" is accepted and its body read.
  ASSERT_TRUE(chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto response = chunked.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
}

// Nothing will read a body sent to no route: the answer comes from the head,
// and the connection closes instead of taking the body in.
TEST_F(HttpServerTest, AnUnknownRouteIsAnsweredFromItsHead) {
  start();
  RawConnection connection(server_.port());
  // Announces 1 MiB and sends none of it; a server that waited for the body would not answer here.
  ASSERT_TRUE(connection.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 404u);
  EXPECT_EQ(response->body(), "404 page not found\n");
  EXPECT_FALSE(response->keep_alive());
  // Nothing may have been set aside for the announced length.
  EXPECT_EQ(server_.memory_held(), 0u);
}

TEST_F(HttpServerTest, OversizedHeaderFieldIsAnswered431) {
  start();
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  // 65536 bytes are refused whether they stand in the value or in the name, while a value of 60000
  // still passes.
  const std::size_t field = 64 * 1024;
  const Case cases[] = {
      {"value of 60 000 bytes",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'v') + "\r\n\r\n", 200},
      {"value of 64 KiB",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(field, 'v') + "\r\n\r\n", 431},
      {"name of 64 KiB",
       "GET /echo HTTP/1.1\r\nHost: x\r\n" + std::string(field, 'n') + ": v\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    auto response = connection.read_response();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->result_int(), c.status) << c.name;
  }
  auto response = HttpClient().get(url("/echo"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
}

// Sends one byte of `drip` after another, a little apart, until stopped or
// the connection ends: a client that is never quite silent.
class Dripper {
 public:
  // An empty drip ends the thread at once, which suits the cases that only stall. Otherwise the
  // bytes repeat: "abc" goes out as a, b, c, a and so on, 20 ms apart.
  Dripper(RawConnection& connection, std::string drip)
      : thread_([&connection, drip = std::move(drip)](std::stop_token stop) {
          for (std::size_t i = 0; !drip.empty() && !stop.stop_requested(); ++i) {
            // Fails once the server has closed the connection, which ends the dripping.
            if (!connection.send(drip.substr(i % drip.size(), 1))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}

 private:
  // Its destructor asks the thread to stop and joins it. A Dripper must therefore be declared
  // after its connection, so that the thread is gone before the socket is closed.
  std::jthread thread_;
};

// Each deadline is shortened here; the services keep 10 s for a head and 30 s
// for a body or an answer.
TEST_F(HttpServerTest, HeadsBodiesAndAnswersHaveDeadlinesThatTricklingDoesNotExtend) {
  using std::chrono::milliseconds;
  server_.handle("/big", [](const HttpRequest&) {
    // 32 MiB is meant to exceed what the socket buffers take, so an answer nobody reads gets stuck
    // half sent.
    return HttpResponse{200, {}, std::string(32u << 20, 'a')};
  });
  // The pace is short so that size earns little time: 32 MiB are 512 pieces of 64 KiB, which at 1
  // ms each come to about half a second.
  server_.set_limits({.head = milliseconds(300), .body = milliseconds(300), .answer = milliseconds(300),
                      .pace = milliseconds(1), .idle = milliseconds(300)});
  start();
  struct Case {
    std::string name;
    std::string request;  // sent at once
    std::string drip;     // then a byte at a time, for as long as the connection lasts
    bool reads = true;    // false: the client never takes the answer
  };
  // The cases pair silence with trickling for a head and for a body. A deadline restarted by each
  // byte would never fire on the trickling ones, since a byte comes every 20 ms and the limit is
  // 300 ms.
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET /echo HTTP/1.1\r\nHost: x\r\n", ""},
      {"a head a byte at a time", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: ", "abc"},
      {"a stalled body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"a body a byte at a time", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       "b"},
      {"idle after a request", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"an answer never taken", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    Dripper dripper(connection, c.drip);
    // Reading would take the stuck answer off the server's hands, so for that case only the
    // connection count tells of the close.
    if (c.reads) {
      EXPECT_TRUE(connection.closed_within(std::chrono::seconds(20))) << c.name;
    }
    // Also gives the next case a server without connections left from this one.
    EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; })) << c.name;
  }
  auto response = HttpClient().get(url("/echo"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
}

// A body earns more time with every 64 KiB that arrives, so a large body sent
// steadily passes where a trickle of the same duration is cut.
TEST_F(HttpServerTest, ALargeBodySentSteadilyOutlastsTheBodyDeadline) {
  using std::chrono::milliseconds;
  server_.handle("/count", [](const HttpRequest& request) {
    return HttpResponse::text(200, std::to_string(request.body.size()));
  });
  // The first 64 KiB must come within 100 ms, and each 64 KiB received allows 2 s.
  server_.set_limits({.body = milliseconds(100), .pace = milliseconds(2000)});
  start();
  struct Case {
    std::string name;
    std::size_t piece;
    int pieces;
    bool passes;
  };
  // Four pieces 250 ms apart take about 750 ms. The first 64 KiB already stretch the limit to 2 s,
  // so that body passes; the small pieces add up to 400 bytes, earn nothing and are cut after 100
  // ms.
  const Case cases[] = {
      {"64 KiB pieces", 64 * 1024, 4, true},
      {"100-byte pieces", 100, 4, false},
  };
  for (const auto& c : cases) {
    RawConnection connection(server_.port());
    const std::size_t total = c.piece * static_cast<std::size_t>(c.pieces);
    ASSERT_TRUE(connection.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(total) + "\r\n\r\n"))
        << c.name;
    bool sent = true;
    for (int i = 0; i < c.pieces && sent; ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(250));
      // A cut connection may show here as a failed send or only in the read below, so the result
      // just ends the loop.
      sent = connection.send(std::string(c.piece, 'p'));
    }
    auto response = connection.read_response();
    if (c.passes) {
      ASSERT_TRUE(response) << c.name;
      EXPECT_EQ(response->body(), std::to_string(total) + "\n") << c.name;
    } else {
      EXPECT_FALSE(response) << c.name;
    }
  }
}

// Sends the head of a POST announcing `length` body bytes, and `sent` of them.
std::unique_ptr<RawConnection> unfinished_post(std::uint16_t port, std::size_t length, std::size_t sent) {
  // Held by pointer because a RawConnection cannot be copied or moved; the server sees the client
  // leave when the owner drops it.
  auto connection = std::make_unique<RawConnection>(port);
  connection->send("POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                   "\r\n\r\n" + std::string(sent, 's'));
  return connection;
}

TEST_F(HttpServerTest, UnfinishedRequestsHoldAtMostTheMemoryBudgetAndLargeBodiesHalfOfIt) {
  constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
  server_.handle("/sink", [](const HttpRequest& request) {
    return HttpResponse::text(200, std::to_string(request.body.size()));
  });
  // Bodies over 256 KiB count as large and may hold 2 MiB together, half of the 4 MiB.
  server_.set_limits({.memory_budget = 4 * MiB, .large_body = 256 * KiB});
  start();
  std::vector<std::unique_ptr<RawConnection>> held;
  auto hold = [&](std::size_t length) {
    const std::size_t before = server_.memory_held();
    held.push_back(unfinished_post(server_.port(), length, 10));
    // Only 10 body bytes are sent, yet the count has to grow by the whole announced length: the
    // budget is claimed from the head, not as bytes arrive.
    return eventually([&] { return server_.memory_held() >= before + length; });
  };
  // Refused on its head alone, before any of its body is sent.
  auto refused = [&](std::size_t length) {
    auto connection = unfinished_post(server_.port(), length, 0);
    auto response = connection->read_response();
    return response && response->result_int() == 503 && !response->keep_alive();
  };

  ASSERT_TRUE(hold(1536 * KiB));  // a large body: 1.5 of the 2 MiB that large ones may use
  // 1.5 MiB and 1 MiB make 2.5 MiB, over the 2 MiB for large bodies although the whole budget has
  // room.
  EXPECT_TRUE(refused(1 * MiB)) << "a second large body past half the budget";
  // Twelve times 200 KiB is 2400 KiB, and with the 1536 KiB held that makes 3936 of 4096 KiB. The
  // remaining 160 KiB or less cannot take another 200.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(hold(200 * KiB)) << "small body " << i;
  EXPECT_TRUE(refused(200 * KiB)) << "a small body past the whole budget";

  // Heads count too: one that cannot be held is answered 503. (All of it is
  // read before the connection closes, so no reset can cut the answer off.)
  RawConnection long_head(server_.port());
  // Each line is about 1 KB, far below the limit for a single field, so it is the sum that fails:
  // over 300 KiB where at most 160 are free.
  std::string fields;
  while (fields.size() < 300 * KiB) fields += "X-Long: " + std::string(1000, 'h') + "\r\n";
  long_head.send("GET /sink HTTP/1.1\r\nHost: x\r\n" + fields);
  auto head_refused = long_head.read_response();
  ASSERT_TRUE(head_refused);
  EXPECT_EQ(head_refused->result_int(), 503u);

  // What the unfinished requests held is free again once they end.
  held.clear();
  ASSERT_TRUE(eventually([&] { return server_.memory_held() == 0; }));
  ClientRequest request;
  request.method = "POST";
  request.url = url("/sink");
  // The same size that was refused above now fits.
  request.body.assign(1 * MiB, 'z');
  auto response = HttpClient().send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, std::to_string(1 * MiB) + "\n");
}

TEST_F(HttpServerTest, ALaneBoundsItsHandlersAndLeavesOtherRoutesServed) {
  // At most two handlers of this lane may run at once; five requests are sent to it below.
  auto lane = std::make_shared<const HandlerLane>(HandlerLane{"calls out", 2});
  std::mutex mu;
  std::condition_variable changed;
  int running = 0, most = 0;
  bool released = false;
  server_.handle(
      "/slow",
      [&](const HttpRequest&) {
        std::unique_lock lock(mu);
        // Keeps the highest number of handlers seen inside at the same time, counted under the
        // mutex.
        most = std::max(most, ++running);
        changed.notify_all();
        // Waiting gives up the mutex, so other handlers can enter and be counted while this one
        // blocks.
        changed.wait(lock, [&] { return released; });
        --running;
        return HttpResponse::text(200, "slow");
      },
      RouteOptions{.lane = lane});
  start();
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server_.port()));
    ASSERT_TRUE(waiting.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return running == 2; }));
  }
  // Two handlers are blocked and three requests wait for the lane, yet a route outside it must
  // still answer.
  auto other = HttpClient().get(url("/echo"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->status, 200);
  {
    std::lock_guard lock(mu);
    // Stays true, so the three requests still queued pass straight through when their turn comes.
    released = true;
    changed.notify_all();
  }
  for (auto& connection : waiting) {
    auto response = connection->read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "slow\n");
  }
  std::lock_guard lock(mu);
  // Checked after all five answers, so a third handler running alongside at any time would show.
  EXPECT_EQ(most, 2);
}

TEST_F(HttpServerTest, ConnectionsOverTheCapAreAnswered503AndClosed) {
  // The long head deadline keeps the silent connections below from being closed while they fill
  // the cap.
  server_.set_limits({.head = std::chrono::minutes(2), .max_connections = 3});
  start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(server_.port()));
  // Waits until the server has accepted all three; otherwise the fourth client might still find a
  // free place.
  ASSERT_TRUE(eventually([&] { return server_.open_connections() == 3; }));

  RawConnection over(server_.port());
  ASSERT_TRUE(over.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto refused = over.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503u);
  EXPECT_EQ(refused->body(), "503 Service Unavailable\n");
  EXPECT_TRUE(over.closed_within(std::chrono::seconds(20)));

  // A held connection still works, and one freed place takes a new one.
  ASSERT_TRUE(held[0]->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answered = held[0]->read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->result_int(), 200u);
  // Closes one silent connection; the server has to notice before the next client is let in.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server_.open_connections() == 2; }));
  auto response = HttpClient().get(url("/echo"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
}

// Threads of this process now.
std::size_t thread_count() {
  // The kernel lists one entry in this directory for each thread of the process.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionsCostNoThreadAndDoNotDelayANewRequest) {
  start();
  // One request goes first, so that threads it may cause to start are in the count taken next.
  ASSERT_TRUE(HttpClient().get(url("/echo")));
  const std::size_t threads_before = thread_count();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    auto connection = std::make_unique<RawConnection>(server_.port());
    ASSERT_TRUE(connection->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    // With the answer read, the connection is idle and merely kept open.
    ASSERT_TRUE(connection->read_response());
    idle.push_back(std::move(connection));
  }
  EXPECT_EQ(server_.open_connections(), 200u);
  // A thread for each connection would add 200; the margin of 20 leaves room for threads that
  // start for other reasons.
  EXPECT_LT(thread_count(), threads_before + 20) << "idle connections hold threads";
  auto response = HttpClient().get(url("/echo"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "GET /echo ? ");
}

// A child forked while a connection is open (as between fork and exec of a
// command) keeps its socket alive past the server's close. What then arrives
// on that socket must not reach the freed connection, whose memory the next
// connection is likely to reuse.
TEST_F(HttpServerTest, ASocketThatOutlivesItsConnectionIsNotHeardAgain) {
  start();
  RawConnection first(server_.port());
  ASSERT_TRUE(first.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(first.read_response());
  // The child gets a copy of every open descriptor, the server's end of `first` among them.
  const pid_t child = ::fork();
  if (child == 0) {
    // Only waits to be killed. A child forked from a process with several threads may safely call
    // little else.
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  // Makes the server close its end and drop the connection, while the child's copy keeps the
  // socket itself open.
  ASSERT_TRUE(first.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first.read_response());
  EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));

  RawConnection second(server_.port());
  ASSERT_TRUE(second.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(second.read_response());
  // Input and then the end of the first connection's socket.
  ASSERT_TRUE(first.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  first.shutdown_write();
  // Gives the loop time to act on the stray events, if it still hears them, before `second` is
  // used again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(second.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = second.read_response();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Asserted only after the child is killed and reaped, so a failure here does not leave it
  // behind.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "GET /echo ? ");
}

TEST_F(HttpServerTest, RemoteAddressNamesThePeer) {
  std::promise<std::string> remote;
  server_.handle("/who", [&](const HttpRequest& request) {
    // A promise can be set once, so this handler serves a single request.
    remote.set_value(request.remote_address);
    return HttpResponse::json(200, "{}");
  });
  start();
  auto response = HttpClient().get(url("/who"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "{}\n");
  EXPECT_EQ(header_value(response->headers, "Content-Type"), "application/json");
  // The port after the colon is the client's and changes from run to run, so only the front is
  // compared.
  EXPECT_TRUE(remote.get_future().get().starts_with("127.0.0.1:"));
}

// Handlers on the loop and on the pool alike, and again on a kept connection.
TEST_F(HttpServerTest, RequestsShowTheClientsAccount) {
  std::mutex mu;
  std::vector<std::optional<uid_t>> seen;
  const auto record = [&](const HttpRequest& request) {
    std::lock_guard lock(mu);
    // A null peer and an unknown account both end up as nullopt, and either would fail the
    // comparison below.
    seen.push_back(request.peer ? request.peer->uid() : std::nullopt);
    return HttpResponse::text(200, "ok");
  };
  server_.handle("/quick", record, RouteOptions{.quick = true});
  server_.handle("/pooled", record);
  start();
  RawConnection connection(server_.port());
  // Both requests travel on one connection, the first handled on the loop and the second on the
  // pool.
  ASSERT_TRUE(connection.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /pooled HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
  }
  std::lock_guard lock(mu);
  // The client is this very process, so both handlers must see its own account.
  EXPECT_EQ(seen, (std::vector<std::optional<uid_t>>{::geteuid(), ::geteuid()}));
}

// A handler that blocks until the test lets it go.
struct Gate {
  // Set by the handler, so a test can tell that a request is really being handled. Good for one
  // request, since setting a promise twice throws.
  std::promise<void> entered;
  std::promise<void> release;
  // Taken from `release`, so it has to be declared after it.
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(HttpServerTest, GracefulShutdownFinishesRequestsInFlightAndClosesIdleOnes) {
  Gate gate;
  server_.handle("/slow", [&](const HttpRequest&) {
    gate.entered.set_value();
    gate.released.wait();
    return HttpResponse::text(200, "finished");
  });
  start();

  RawConnection idle(server_.port());
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  RawConnection busy(server_.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this the shutdown could begin before the request reached its handler, and there would
  // be nothing in flight to finish.
  gate.entered.get_future().wait();

  // shutdown() blocks until the connections are gone, so it runs beside the test, which still has
  // to release the handler.
  auto stopped = std::async(std::launch::async, [&] { return server_.shutdown(std::chrono::seconds(30)); });
  EXPECT_TRUE(idle.closed_by_server());
  // Only the busy connection is left while the shutdown waits for it.
  EXPECT_TRUE(eventually([&] { return server_.open_connections() == 1; }));

  gate.release.set_value();
  auto response = busy.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "finished\n");
  // The answer itself announces the close, so the client does not send another request into it.
  EXPECT_FALSE(response->keep_alive());
  EXPECT_TRUE(busy.closed_by_server());
  auto result = stopped.get();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(server_.open_connections(), 0u);
}

TEST_F(HttpServerTest, ShutdownPastItsDeadlineClosesWhatIsLeftAndSaysSo) {
  Gate gate;
  server_.handle("/stuck", [&](const HttpRequest&) {
    gate.entered.set_value();
    gate.released.wait();
    return HttpResponse::text(200, "too late");
  });
  start();
  RawConnection busy(server_.port());
  ASSERT_TRUE(busy.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.entered.get_future().wait();

  // The handler stays blocked for longer than the 50 ms, so the deadline passes for certain.
  auto result = server_.shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  // The client is cut off although its handler is still blocked.
  EXPECT_TRUE(busy.closed_by_server());
  gate.release.set_value();
  // The count falls only when the handler has returned. Waiting for that also keeps `gate`, which
  // the handler uses by reference, alive long enough.
  EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));
}

TEST_F(HttpServerTest, CloseDropsListenerAndEveryConnectionAtOnce) {
  Gate gate;
  server_.handle("/stuck", [&](const HttpRequest&) {
    gate.entered.set_value();
    gate.released.wait();
    return HttpResponse::text(200, "too late");
  });
  start();
  RawConnection idle(server_.port());
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  RawConnection busy(server_.port());
  ASSERT_TRUE(busy.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.entered.get_future().wait();

  server_.close();
  server_.close();  // twice is harmless
  // serve() returns while a handler is still blocked. Taking the result here leaves the future
  // empty, and TearDown skips it.
  EXPECT_TRUE(serving_.get());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(busy.closed_by_server());
  gate.release.set_value();
  EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));
}

TEST(HttpServerListen, ReportsABusyPortLikeTheNetworkLayer) {
  // Never serves: a listening socket alone is enough to hold the port.
  HttpServer first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0));
  // Binding the same port without SO_REUSEPORT must fail even with SO_REUSEADDR.
  HttpServer second;
  auto result = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");
}

TEST(HttpServerLifecycle, DestroyingAServingServerEndsServeAndItsConnections) {
  // Declared outside the block, so both outlive the server and can be checked after its
  // destruction.
  std::future<Result<void>> serving;
  std::unique_ptr<RawConnection> connection;
  {
    HttpServer server;
    server.handle("/x", [](const HttpRequest&) { return HttpResponse::text(200, "x"); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    // Uses the server by reference, which holds only because the destructor waits for serve() to
    // finish.
    serving = std::async(std::launch::async, [&] { return server.serve(); });
    connection = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(connection->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(connection->read_response());
  }
  // The block above ended with the server still serving; its destructor closed it, and serve()
  // reports that as a normal end.
  EXPECT_TRUE(serving.get());
  EXPECT_TRUE(connection->closed_by_server());
}

}  // namespace
}  // namespace tolvo
