/*
 * Exercises HttpClient end to end over loopback sockets, checking both what reaches the server and
 * the text of the errors. The fixture tests register routes on an HttpServer, start it on a second
 * thread, send through the client and then look at the requests that the handlers recorded under a
 * mutex. The other tests face peers that refuse, stay silent, break off, trickle bytes or speak
 * TLS. Two orders matter: routes are registered before serving starts, and the trusted CA file is
 * set before a client's first https request, which loads the trust store.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <initializer_list>

#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/http_server.hpp"
#include "support/canned_server.hpp"

namespace tolvo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A loopback socket that listens but is never accepted from: connects succeed
// and no answer ever comes. After `close_connections()` it takes each
// connection and closes it at once, without a word either.
class SilentListener {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads the number back with getsockname.
  // Until listen() is called the port is held but connections to it are refused, which the refusal
  // test relies on.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Shutting the socket down makes a blocked accept return an error, so the thread can be joined.
  // The descriptor is closed after the join, or its number could be reused while the thread still
  // accepts on it.
  ~SilentListener() {
    if (closer_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // ends the accept
      closer_.join();
    }
    ::close(fd_);
  }
  // The kernel completes handshakes for queued connections by itself, so a client sees a
  // successful connect although nobody calls accept.
  void listen() { ::listen(fd_, 16); }
  void close_connections() {
    listen();
    // The loop ends on the first failed accept, which the destructor's shutdown brings about.
    closer_ = std::thread([this] {
      for (int connection; (connection = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(connection);
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread closer_;
};

using test_support::CannedServer;

// Holds a server whose /record route stores each request it gets. Handlers run off the test
// thread, so seen_ is touched under mu_ on both sides.
class HttpClientTest : public ::testing::Test {
 protected:
  // Listens without serving yet: the port is known from here on, so tests can build URLs and
  // redirect targets before start_serving().
  void SetUp() override {
    server_.handle("/record", [this](const HttpRequest& request) {
      std::lock_guard lock(mu_);
      seen_.push_back(request);
      // 201 rather than 200 lets the redirect tests tell this final answer from any other.
      HttpResponse response = HttpResponse::json(201, R"({"ok":true})");
      response.headers.emplace_back("X-Answer", "yes");
      return response;
    });
    auto listening = server_.listen("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().message();
  }
  // close() makes serve() return, and get() then waits for its thread, so no handler can still use
  // mu_ or seen_ when the members are destroyed. The future is invalid when a test did not start
  // serving, and get() on it would be undefined.
  void TearDown() override {
    server_.close();
    if (serving_.valid()) EXPECT_TRUE(serving_.get());
  }

  // Serves the routes registered so far: a server takes its routes before it
  // serves, so each test registers its own first.
  void start_serving() {
    // launch::async forces a separate thread; a deferred call would not run until TearDown asks
    // for the result. The future keeps that result for the check there.
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }

  // `target` has to bring its own leading slash, since nothing is put between the port and it.
  std::string url(std::string_view host, std::string_view target) const {
    return "http://" + std::string(host) + ":" + std::to_string(server_.port()) + std::string(target);
  }
  std::string url(std::string_view target) const { return url("127.0.0.1", target); }

  // Returns a copy made under the lock, so a test can inspect it while the server is still
  // running.
  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Answers `status` with Location `location` on `path`.
  void redirect(std::string path, int status, std::string location) {
    // Captures by value, because the handler outlives this call and its parameters.
    server_.handle(std::move(path), [status, location](const HttpRequest&) {
      HttpResponse response = HttpResponse::text(status, "moved");
      response.headers.emplace_back("Location", location);
      return response;
    });
  }

  HttpServer server_;
  std::future<Result<void>> serving_;
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
};

TEST_F(HttpClientTest, SendsMethodHeadersBodyAndBasicAuth) {
  start_serving();
  ClientRequest request;
  request.method = "PUT";
  request.url = url("/record?x=1");
  // The Authorization value given here must lose to `auth` below.
  request.headers = {{"X-Custom", "value"}, {"Authorization", "Bearer replaced-by-auth"}};
  request.body = R"({"a":1})";
  // The colon in the password must pass through unchanged: the credentials are joined as
  // user:pa:ss, and the first colon is the separator.
  request.auth = BasicAuth{"user", "pa:ss"};
  auto response = HttpClient().send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->status_line, "201 Created");
  // The handler passed no newline; the one expected here is added on the server's side.
  EXPECT_EQ(response->body, "{\"ok\":true}\n");
  EXPECT_EQ(header_value(response->headers, "x-answer"), "yes");

  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/record?x=1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(header_value(got.headers, "Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(header_value(got.headers, "X-Custom"), "value");
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(header_value(got.headers, "Content-Length"), "7");
  EXPECT_EQ(header_value(got.headers, "User-Agent"), "tolvo");
  // base64("user:pa:ss")
  EXPECT_EQ(header_value(got.headers, "Authorization"), "Basic dXNlcjpwYTpzcw==");
}

// A POST with an empty body still states Content-Length: 0, while a GET without a body states no
// length at all.
TEST_F(HttpClientTest, ShorthandsAndEmptyPostCarryALength) {
  start_serving();
  auto posted = HttpClient().post_json(url("/record"), "{}");
  ASSERT_TRUE(posted) << posted.error().message();
  ClientRequest empty;
  empty.method = "POST";
  empty.url = url("/record");
  ASSERT_TRUE(HttpClient().send(empty));
  ASSERT_TRUE(HttpClient().get(url("/record")));

  auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(header_value(requests[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(header_value(requests[1].headers, "Content-Length"), "0");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(header_value(requests[2].headers, "Content-Length"), std::nullopt);
}

// Walks a table of status and method pairs through one redirect to /record. 301, 302 and 303 turn
// the request into a GET without its body, except that HEAD stays HEAD; 307 and 308 repeat method
// and body as they were.
TEST_F(HttpClientTest, FollowsRedirectsAsBrowsersDo) {
  struct Case {
    int status;
    std::string method;
    std::string final_method;
    bool body_kept;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {302, "DELETE", "GET", false}, {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},
  };
  // 302 and 303 occur twice in the table, so their paths are registered twice, with identical
  // answers both times.
  for (const auto& c : cases) {
    // Resolved against the request path, /from301 with "record?via=301" becomes /record?via=301.
    redirect("/from" + std::to_string(c.status), c.status, "record?via=" + std::to_string(c.status));  // relative
  }
  start_serving();
  for (const auto& c : cases) {
    const std::string from = "/from" + std::to_string(c.status);
    {
      // Forgets the previous case's request, so that the count of one below belongs to this case.
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    ClientRequest request;
    request.method = c.method;
    request.url = url(from);
    request.headers = {{"Content-Type", "text/plain"}};
    if (c.method != "HEAD") request.body = "the body";
    auto response = HttpClient().send(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 201);
    auto requests = seen();
    // The redirecting hop is not recorded, as its own route answers it; just the request that
    // arrives at /record counts.
    ASSERT_EQ(requests.size(), 1u) << c.status << " " << c.method;
    EXPECT_EQ(requests[0].target, "/record?via=" + std::to_string(c.status));
    EXPECT_EQ(requests[0].method, c.final_method) << c.status << " " << c.method;
    EXPECT_EQ(requests[0].body, c.body_kept ? "the body" : "") << c.status << " " << c.method;
    // Content-Type describes the body, so it has to go when the body is dropped.
    EXPECT_EQ(header_value(requests[0].headers, "Content-Type").has_value(), c.body_kept)
        << c.status << " " << c.method;
  }
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  // 127.0.0.1 and localhost are two hosts to the client.
  redirect("/same", 302, url("/record"));
  // The name localhost leads back to the same server, so the second hop arrives and its headers
  // can be checked, although the client sees a change of host.
  redirect("/elsewhere", 302, url("localhost", "/record"));
  start_serving();
  for (std::string from : {"/same", "/elsewhere"}) {
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    // Credentials can come from `auth` or from a plain Authorization header, and both must follow
    // the same rule.
    for (bool basic : {true, false}) {
      ClientRequest request;
      request.url = url(from);
      if (basic) {
        request.auth = BasicAuth{"user", "secret"};
      } else {
        request.headers = {{"Authorization", "Bearer token"}};
      }
      auto response = HttpClient().send(request);
      ASSERT_TRUE(response) << response.error().message();
    }
    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& got : requests) {
      EXPECT_EQ(header_value(got.headers, "Authorization").has_value(), from == "/same") << from;
    }
  }
}

// The first request counts too: it and nine followed redirects make ten hits on /loop, and the
// tenth 302 fails the call instead of being followed.
TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  // Atomic because the handler increments it on a server thread while the test reads it here.
  std::atomic<int> hops{0};
  server_.handle("/loop", [&](const HttpRequest&) {
    ++hops;
    HttpResponse response = HttpResponse::text(302, "again");
    response.headers.emplace_back("Location", "/loop");
    return response;
  });
  start_serving();
  auto response = HttpClient().get(url("/loop"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Get \"" + url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(hops.load(), 10);
}

// Covers the three ways a response marks its end: closing the connection, chunks and a stated
// length. The chunked reply carries 3 bytes "abc" and 2 bytes "de", then the zero chunk, giving
// "abcde".
TEST_F(HttpClientTest, ReadsEveryResponseFraming) {
  struct Case {
    std::string name, reply, body;
    bool byte_at_a_time = false;
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  const Case cases[] = {
      {"until close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
      {"chunked", chunked, "abcde"},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", "four"},
      // Every read ends inside the status line, a header, a chunk's size or data.
      {"chunked, a byte at a time", chunked, "abcde", true},
      {"until close, a byte at a time", "HTTP/1.0 200 OK\r\n\r\nend", "end", true},
  };
  for (const auto& c : cases) {
    // The second argument is the offset from which the reply trickles out byte by byte: 0 slows
    // all of it, npos none of it. The third is the pause between those bytes.
    CannedServer canned(c.reply, c.byte_at_a_time ? 0 : std::string::npos, std::chrono::milliseconds(1));
    auto response = HttpClient().get(canned.url());
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    EXPECT_EQ(response->body, c.body) << c.name;
  }
}

TEST(HttpClientErrors, NameMethodUrlAndCause) {
  SilentListener refusing;  // bound, not listening: connections are refused
  std::string refused_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/wakeup";
  ClientRequest post;
  post.method = "POST";
  post.url = refused_url;
  post.body = "{}";
  auto refused = HttpClient().send(post);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Post \"" + refused_url + "\": dial tcp 127.0.0.1:" + std::to_string(refusing.port()) +
                ": connect: connection refused");

  ClientRequest bad;
  // Error texts show the method with a capital first letter and the rest in lower case, whatever
  // the caller wrote: "delete" gives Delete, as "POST" gives Post above.
  bad.method = "delete";
  bad.url = "ftp://127.0.0.1/x";
  auto unsupported = HttpClient().send(bad);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(),
            "Delete \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreNeverSent) {
  std::atomic<int> seen{0};
  server_.handle("/h", [&](const HttpRequest&) {
    ++seen;
    return HttpResponse::text(200, "ok");
  });
  start_serving();
  // The last value needs its explicit length of 5, since a plain literal would end at the NUL and
  // arrive as a harmless "tok".
  for (const std::string value : std::initializer_list<std::string>{"tok\r\nX-Injected: 1", "tok\n", std::string("tok\0x", 5)}) {
    ClientRequest request;
    request.url = url("/h");
    // Accept is valid and comes first, so the error must name the offending header and not simply
    // the first one.
    request.headers = {{"Accept", "text/plain"}, {"Authorization", "token " + value}};
    auto response = HttpClient().send(request);
    ASSERT_FALSE(response);
    // The header is named; its value, often a secret, is not shown.
    EXPECT_EQ(response.error().message(),
              "Get \"" + url("/h") + "\": invalid value for header \"Authorization\": it holds CR, LF or NUL");
  }
  // The server's own count shows that the calls failed before any request reached the handler.
  EXPECT_EQ(seen.load(), 0);
}

TEST(HttpClientErrors, ACutBodyFailsOrIsKeptAsTheCallAsks) {
  // Promises 50 bytes but delivers the 7 of "partial", so the connection ends inside the body.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial";
  CannedServer canned(cut);
  auto strict = HttpClient().get(canned.url());
  ASSERT_FALSE(strict);
  // Checks just the fixed part of the message; the cause after it is left open.
  EXPECT_NE(strict.error().message().find("\": reading body: "), std::string::npos) << strict.error().message();

  ClientRequest request;
  request.url = canned.url();
  // The request still has cut_body at its default, `fails`, so it is body_of_success that asks for
  // the cut body to be kept.
  auto kept = body_of_success(HttpClient(), request, "Stand-in");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, "partial");

  // This answer is cut as well, 13 bytes of 50. The refusal must still report what came, with the
  // surrounding blanks and the newline trimmed.
  CannedServer refusing("HTTP/1.1 503 Busy\r\nContent-Length: 50\r\n\r\n  try later \n");
  request.url = refusing.url();
  auto refused = body_of_success(HttpClient(), request, "Stand-in");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Stand-in returned HTTP 503: try later");
}

TEST(HttpClientErrors, StallLimitEndsAQuietCallButNotAMovingOne) {
  SilentListener silent;
  silent.listen();
  std::string target = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  // An overall limit of 0 switches that limit off, so the 200 ms stall limit alone can end the
  // call.
  auto quiet = HttpClient(std::chrono::milliseconds(0), std::chrono::milliseconds(200)).get(target);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "Get \"" + target + "\": reading response: i/o timeout");

  // Headers, then one byte at a time: the whole answer takes longer than the
  // stall limit, but no single wait comes near it.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n";
  // The 12 body bytes at 100 ms apart take about 1.2 s, more than the 1 s stall limit, while a
  // single wait is a tenth of it.
  CannedServer slow(head + "still moving", head.size(), std::chrono::milliseconds(100));
  auto moving = HttpClient(std::chrono::milliseconds(0), std::chrono::milliseconds(1000)).get(slow.url());
  ASSERT_TRUE(moving) << moving.error().message();
  EXPECT_EQ(moving->body, "still moving");
}

TEST(HttpClientErrors, AServerThatTakesNoRequestStallsTheWrite) {
  SilentListener silent;  // connections queue, nothing is ever read
  silent.listen();
  ClientRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/upload";
  // The kernel takes in the first part of the body, then the write blocks because the peer reads
  // nothing. A small body would fit the buffers, and the call would stall later, while reading the
  // response.
  post.body.assign(std::size_t{64} << 20, 'x');  // more than the socket buffers hold
  auto stalled = HttpClient(std::chrono::milliseconds(0), std::chrono::milliseconds(300)).send(post);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "Post \"" + post.url + "\": write tcp: i/o timeout");
}

// Both replies announce one byte more than the cap but send three, so the failure has to come from
// the announced size. In the chunked one, hexadecimal 4000001 is 67108865, which is 64 MiB plus 1.
TEST(HttpClientErrors, AnswersOverTheBodyCapFail) {
  const std::string too_big = std::to_string(HttpClient::max_body_bytes + 1);
  const std::string replies[] = {
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + too_big + "\r\n\r\nxyz",
      "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nxyz",
  };
  for (const auto& reply : replies) {
    CannedServer canned(reply);
    auto response = HttpClient().get(canned.url());
    ASSERT_FALSE(response) << reply;
    // The status stays: a refusal too long to read is still a refusal.
    EXPECT_EQ(response.error().message(), "Get \"" + canned.url() + "\": HTTP 500: body larger than 64 MiB");
  }
}

TEST(HttpClientErrors, TimeLimitCoversAServerThatNeverAnswers) {
  SilentListener silent;
  silent.listen();
  std::string target = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  // With one argument just the overall limit is set, and its error text differs from the "i/o
  // timeout" of a stall.
  auto response = HttpClient(std::chrono::milliseconds(200)).get(target);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Get \"" + target +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// --- TLS ---------------------------------------------------------------

// A small TLS server on loopback that answers every request with 200 and
// "secure <target>".
class TlsServer {
 public:
  // `answers` false: the server closes each connection once the handshake is
  // done, without reading the request.
  TlsServer(const std::string& certificate, const std::string& key, bool answers = true) {
    // These overloads throw when a file cannot be loaded, so a bad certificate or key stops the
    // test before the thread starts.
    context_.use_certificate_chain_file(certificate);
    context_.use_private_key_file(key, asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 asks for a free port; url() reads the chosen one from the acceptor.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this, answers] {
      // Handles one connection at a time. Leaving an iteration, by `continue` or at its end,
      // destroys the socket and so closes the connection.
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        // Accept fails once the destructor shuts the listening socket down, and that ends the
        // thread.
        if (ec) return;
        // The stream refers to the socket without owning it, so the socket is declared first and
        // destroyed last.
        asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, context_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A client that rejects the certificate makes the handshake fail here; the server must go
        // on to serve the next connection.
        if (ec || !answers) continue;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) continue;
        http::response<http::string_body> response{http::status::ok, 11};
        response.body() = "secure " + std::string(request.target());
        // Sets Content-Length from the body, so it has to follow the assignment above.
        response.prepare_payload();
        response.keep_alive(false);
        http::write(stream, response, ec);
        // Sends the TLS closing message. An error is ignored, since the client may already have
        // hung up.
        stream.shutdown(ec);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Must come after the shutdown above, or the join would wait on a blocked accept without end.
    thread_.join();
  }
  std::string url(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(acceptor_.local_endpoint().port()) +
           "/path";
  }

 private:
  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_server};
  // Built from io_, which therefore has to be declared before it.
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// Checks both halves of verification: a trusted chain with a matching name succeeds, a certificate
// for another name fails, and a good certificate fails when a different CA is the trusted one.
TEST(HttpClientTls, VerifiesTheChainAndTheHostName) {
  fakes::TestCa files;
  files.issue("wrong", "subjectAltName=DNS:wrong.example.invalid");
  files.make_ca("other-ca");
  ASSERT_EQ(files.error(), "");
  TlsServer good(files.cert_file(), files.key_file());
  TlsServer wrong(files.path("wrong.pem"), files.path("wrong.key"));
  const std::string verify_failed = "tls: failed to verify certificate: ";
  {
    // Set before the client is used, because the trust store is loaded on its first https request
    // and then kept. For the same reason the second block creates a new client.
    fakes::CertFileOverride trust(files.path("ca.pem"));
    HttpClient client(std::chrono::seconds(20));
    // One host is an IP address and the other a DNS name, so the certificate has to match in both
    // forms.
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto response = client.get(good.url(host));
      ASSERT_TRUE(response) << host << ": " << response.error().message();
      EXPECT_EQ(response->body, "secure /path");
    }
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto response = client.get(wrong.url(host));
      ASSERT_FALSE(response) << host;
      const std::string prefix = "Get \"" + wrong.url(host) + "\": " + verify_failed;
      EXPECT_TRUE(response.error().message().starts_with(prefix)) << response.error().message();
      // Some reason must follow the prefix; its wording is not fixed here.
      EXPECT_GT(response.error().message().size(), prefix.size());
    }
  }
  {
    fakes::CertFileOverride trust(files.path("other-ca.pem"));
    auto response = HttpClient(std::chrono::seconds(20)).get(good.url("127.0.0.1"));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message().find(verify_failed), std::string::npos)
        << response.error().message();
  }
}

// Writing on after the peer has gone raises SIGPIPE, which ends a process by
// default: the call must fail instead, over plain TCP and over TLS alike.
TEST(HttpClientErrors, APeerThatLeavesMidRequestFailsTheCallNotTheProcess) {
  fakes::TestCa files;
  ASSERT_EQ(files.error(), "");
  fakes::CertFileOverride trust(files.path("ca.pem"));
  SilentListener plain;
  plain.close_connections();
  TlsServer secure(files.cert_file(), files.key_file(), /*answers=*/false);
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(plain.port()) + "/upload",
                                 secure.url("127.0.0.1")}) {
    ClientRequest post;
    post.method = "POST";
    post.url = url;
    // Large enough that the client is still writing when the peer closes. A short body could fit
    // the socket buffers, and the failure would then show up while reading the response.
    post.body.assign(std::size_t{64} << 20, 'x');
    auto response = HttpClient(std::chrono::seconds(20)).send(post);
    ASSERT_FALSE(response) << url;
    // The cause after "write tcp: " is left open, as it may differ between the two transports.
    EXPECT_TRUE(response.error().message().starts_with("Post \"" + url + "\": write tcp: "))
        << response.error().message();
  }
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpDropsCredentials) {
  fakes::TestCa ca;
  ASSERT_EQ(ca.error(), "");
  // The front takes TLS connections and passes them on to server_, so requests sent over https and
  // over http end up in the same seen_ list.
  fakes::TlsFront front(ca.cert_file(), ca.key_file(), server_.port());
  ASSERT_EQ(front.error(), "");
  fakes::CertFileOverride trust(ca.ca_file());
  const std::string secure = "https://" + front.host();
  redirect("/to-http", 302, url("/record"));
  // Stays on https and on the same host, so credentials are expected to survive this hop.
  redirect("/to-https", 307, secure + "/record");
  start_serving();
  struct Case {
    std::string from;
    bool kept;
  };
  for (const Case& c : {Case{"/to-http", false}, Case{"/to-https", true}}) {
    for (bool basic : {true, false}) {
      {
        std::lock_guard lock(mu_);
        seen_.clear();
      }
      ClientRequest request;
      request.url = secure + c.from;
      // A Cookie header counts as a credential too and has to be dropped or kept together with
      // Authorization.
      request.headers = {{"Cookie", "session=1"}};
      if (basic) {
        request.auth = BasicAuth{"user", "secret"};
      } else {
        // Appends, since assigning a new list would lose the cookie set above.
        request.headers.emplace_back("Authorization", "token secret");
      }
      auto response = HttpClient(std::chrono::seconds(20)).send(request);
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 201);
      auto requests = seen();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(header_value(requests[0].headers, "Authorization").has_value(), c.kept) << c.from;
      EXPECT_EQ(header_value(requests[0].headers, "Cookie").has_value(), c.kept) << c.from;
    }
  }
}

}  // namespace
}  // namespace tolvo
