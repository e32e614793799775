#include "platform/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/host_lookup.hpp"
#include "platform/http_response_parser.hpp"
#include "platform/signals.hpp"
#include "platform/unique_fd.hpp"

namespace tolvo {

namespace beast = boost::beast;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace http_detail {

// Built on the first https request only: a command that never speaks TLS
// does not pay for loading the trust store.
struct TlsContext {
  std::mutex mu;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
  std::string error;

  // The shared context, built once; nullptr (and `error`) when it cannot be.
  SSL_CTX* get() {
    std::lock_guard lock(mu);
    if (context || !error.empty()) return context.get();
    context.reset(SSL_CTX_new(TLS_client_method()));
    // Honours SSL_CERT_FILE and SSL_CERT_DIR.
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(context.get()) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      error = std::string("tls: ") + text;
      context.reset();
      return nullptr;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // A close without close_notify reads as the end of the stream; the
    // message's framing tells whether the answer was cut.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return context.get();
  }
};

}  // namespace http_detail

namespace {

// Standard base64 with padding, as basic authentication wants it.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "Post", "Get": the method as transport errors name it.
std::string method_word(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  }
  if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// The URL as errors show it: a password in it is masked.
std::string shown_url(const std::string& url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  urls::url masked(*parsed);
  masked.set_password("***");
  return std::string(masked.buffer());
}

struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // always set
  std::string host_header;  // as written in the URL
  std::string target;       // path and query
  std::optional<BasicAuth> userinfo;
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return fail("parse " + std::string(url) + ": " + parsed.error().message());
  Target t;
  const std::string scheme = to_lower_ascii(parsed->scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  t.host = parsed->host_address();
  if (t.host.empty()) return fail("http: no Host in request URL");
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                          : (t.tls ? "443" : "80");
  t.host_header = parsed->encoded_host_and_port();
  if (parsed->has_port() && parsed->port().empty()) t.host_header.pop_back();  // "host:"
  t.target = parsed->encoded_path();
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  if (parsed->has_userinfo()) {
    t.userinfo = BasicAuth{parsed->user(), parsed->password()};
  }
  return t;
}

struct Outgoing {
  std::string method;
  Headers headers;
  std::string body;
  std::optional<BasicAuth> auth;
  CutBody cut_body = CutBody::fails;
};

// A line break in a header value would end the header, and the request, early:
// what follows it would reach the server as a header or a request of its own.
// The value is not shown: it is often a token.
Result<void> check_header_values(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid value for header \"" + name + "\": it holds CR, LF or NUL");
    }
  }
  return ok();
}

// What one step on the connection gave: done (with the bytes a read got),
// the end of the stream, a failure, or no progress before its time ran out.
struct StepOutcome {
  enum State { data, end, failed, timed_out } state = data;
  std::size_t bytes = 0;
  std::string error;  // for `failed`
};

// One request on one new connection, on a non-blocking socket: each step
// waits in poll() for the socket until it can go on or its time is up.
class Exchange {
 public:
  Exchange(std::optional<Clock::time_point> deadline, std::chrono::milliseconds stall_limit,
           http_detail::TlsContext* tls)
      : deadline_(deadline), stall_limit_(stall_limit), tls_(tls) {}

  Result<ClientResponse> run(const Target& target, const Outgoing& out) {
    auto endpoints = resolve(target);
    if (!endpoints) return fail(std::move(endpoints).error());
    if (auto connected = connect(*endpoints); !connected) return fail(connected.error());
    if (!target.tls) return transfer(target, out);

    // OpenSSL writes to the socket with write(): a peer that went away must
    // fail the call, not end the process.
    SigpipeBlocked sigpipe_blocked;
    SSL_CTX* context = tls_->get();
    if (!context) return fail(tls_->error);
    ssl_.reset(SSL_new(context));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) return fail("tls: out of memory");
    if (literal_endpoint(target.host, 0)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), target.host.c_str());
      SSL_set1_host(ssl_.get(), target.host.c_str());
    }
    const Clock::time_point until = step_until();
    for (;;) {
      ERR_clear_error();
      const int result = SSL_connect(ssl_.get());
      if (result == 1) break;
      const int error = SSL_get_error(ssl_.get(), result);
      if (const short wants = tls_wants(error)) {
        if (!wait_for(wants, until)) return fail(expired_text(false, "tls: handshake"));
        continue;
      }
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
      }
      return fail("tls: " + tls_error_text(error));
    }
    return transfer(target, out);
  }

 private:
  // When the step starting now runs out of time: the overall deadline or the
  // stall limit, whichever comes first (`stalled_` tells which).
  Clock::time_point step_until() {
    Clock::time_point until = deadline_.value_or(Clock::time_point::max());
    stalled_ = false;
    if (stall_limit_.count() > 0 && Clock::now() + stall_limit_ < until) {
      until = Clock::now() + stall_limit_;
      stalled_ = true;
    }
    return until;
  }

  // Waits until the socket is ready for `events`; false when `until` passes first.
  bool wait_for(short events, Clock::time_point until) {
    for (;;) {
      int timeout = -1;
      if (until != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      pollfd watched{socket_.get(), events, 0};
      const int ready = ::poll(&watched, 1, timeout);
      if (ready > 0) return true;  // errors and hang-ups show in the call that follows
      if (ready < 0 && errno != EINTR) return true;
    }
  }

  // The error for a step that ran out of time: the overall time limit's text,
  // or, when the step made no progress within the stall limit, `step` followed
  // by the usual "i/o timeout".
  std::string expired_text(bool reading_body, std::string_view step) const {
    if (stalled_) return std::string(step) + ": i/o timeout";
    return reading_body
               ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
               : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }

  // The socket event a TLS call that could not go on waits for; 0 when the
  // call failed instead.
  static short tls_wants(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
    if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
  }

  // What a failed TLS call reports: OpenSSL's reason, else the system's.
  std::string tls_error_text(int ssl_error) const {
    const unsigned long queued = ERR_get_error();
    if (queued != 0) {
      const char* reason = ERR_reason_error_string(queued);
      if (reason != nullptr) return reason;
      char text[256];
      ERR_error_string_n(queued, text, sizeof text);
      return text;
    }
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return errno_text(errno);
    return "error " + std::to_string(ssl_error);
  }

  Result<std::vector<Endpoint>> resolve(const Target& target) {
    unsigned long number = 0;
    auto [end, problem] =
        std::from_chars(target.port.data(), target.port.data() + target.port.size(), number);
    if (problem != std::errc() || end != target.port.data() + target.port.size() || number > 65535) {
      return fail("dial tcp: address " + target.port + ": invalid port");
    }
    if (auto literal = literal_endpoint(target.host, static_cast<std::uint16_t>(number))) {
      return std::vector<Endpoint>{*literal};
    }
    const std::string step = "dial tcp: lookup " + target.host;
    auto found = look_up(target.host, target.port, step_until());
    if (!found) return fail(expired_text(false, step));
    if (!*found) return fail(step + ": " + found->error().message());
    return std::move(**found);
  }

  // Tries the endpoints in order; the first that takes the connection wins.
  Result<void> connect(const std::vector<Endpoint>& endpoints) {
    std::string last;
    for (const auto& endpoint : endpoints) {
      // Its text is made only for an error: a connection that succeeds
      // should not pay for formatting an address.
      auto step = [&endpoint] { return "dial tcp " + endpoint.text(); };
      socket_ = UniqueFd(::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
      int error = socket_.get() < 0 ? errno : 0;
      if (error == 0 && ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                                  endpoint.size) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
          if (!wait_for(POLLOUT, step_until())) return fail(expired_text(false, step()));
          socklen_t size = sizeof error;
          ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        }
      }
      if (error == 0) {
        const int one = 1;
        ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ok();
      }
      last = step() + ": connect: " + errno_text(error);
      socket_.reset();
    }
    return fail(last);
  }

  // Sends all of `bytes`; each write that makes progress starts the stall
  // limit over.
  StepOutcome send_all(std::string_view bytes) {
    Clock::time_point until = step_until();
    while (!bytes.empty()) {
      const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1 << 30);
      ssize_t sent = 0;
      short waits_for = POLLOUT;
      if (ssl_) {
        ERR_clear_error();
        const int result = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(chunk));
        if (result <= 0) {
          const int error = SSL_get_error(ssl_.get(), result);
          waits_for = tls_wants(error);
          if (waits_for == 0) return {StepOutcome::failed, 0, tls_error_text(error)};
        }
        sent = std::max(result, 0);
      } else {
        sent = ::send(socket_.get(), bytes.data(), chunk, MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno != EAGAIN && errno != EINTR) return {StepOutcome::failed, 0, errno_text(errno)};
          sent = 0;
        }
      }
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        until = step_until();
      } else if (!wait_for(waits_for, until)) {
        return {StepOutcome::timed_out, 0, {}};
      }
    }
    return {};
  }

  // Reads what has arrived into `buffer`, waiting for something to arrive.
  StepOutcome read_some(char* buffer, std::size_t size) {
    const Clock::time_point until = step_until();
    for (;;) {
      short waits_for = POLLIN;
      if (ssl_) {
        ERR_clear_error();
        const int result = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (result > 0) return {StepOutcome::data, static_cast<std::size_t>(result), {}};
        const int error = SSL_get_error(ssl_.get(), result);
        // The context reports a close without close_notify as an end too:
        // the message's own framing tells whether it was cut.
        if (error == SSL_ERROR_ZERO_RETURN) return {StepOutcome::end, 0, {}};
        waits_for = tls_wants(error);
        if (waits_for == 0) return {StepOutcome::failed, 0, tls_error_text(error)};
      } else {
        const ssize_t got = ::recv(socket_.get(), buffer, size, 0);
        if (got > 0) return {StepOutcome::data, static_cast<std::size_t>(got), {}};
        if (got == 0) return {StepOutcome::end, 0, {}};
        if (errno != EAGAIN && errno != EINTR) return {StepOutcome::failed, 0, errno_text(errno)};
      }
      if (!wait_for(waits_for, until)) return {StepOutcome::timed_out, 0, {}};
    }
  }

  // Feeds the parser until `enough()` holds, reading as it needs more. The
  // outcome is `data` once enough was parsed; `failed` carries the parser's
  // or the connection's error, `end` an end before any byte came.
  template <class Enough>
  StepOutcome read_until(http_detail::ResponseParser& parser, Enough enough) {
    while (!enough()) {
      StepOutcome read = read_some(chunk_.get(), chunk_size);
      if (read.state == StepOutcome::data) {
        if (!parser.put(std::string_view(chunk_.get(), read.bytes))) {
          return {StepOutcome::failed, 0, parser.error_text()};
        }
        continue;
      }
      if (read.state != StepOutcome::end || !parser.got_some()) return read;
      // What came so far may be a whole answer that runs until the close.
      if (!parser.put_eof()) return {StepOutcome::failed, 0, parser.error_text()};
    }
    return {};
  }

  Result<ClientResponse> transfer(const Target& target, const Outgoing& out) {
    const StepOutcome sent = send_all(request_text(target, out));
    if (sent.state == StepOutcome::timed_out) return fail(expired_text(false, "write tcp"));
    // A server may answer and close before reading all we sent; its answer
    // still counts, so read before reporting a failed write.

    http_detail::ResponseParser parser(1 << 20, HttpClient::max_body_bytes, out.method == "HEAD");
    using Error = http_detail::ResponseParser::Error;
    StepOutcome head = read_until(parser, [&] { return parser.header_done(); });
    if (head.state == StepOutcome::timed_out) return fail(expired_text(false, "reading response"));
    if (parser.error() == Error::body_limit) return fail(too_large(parser));
    if (head.state != StepOutcome::data) {
      if (sent.state == StepOutcome::failed) return fail("write tcp: " + sent.error);
      if (head.state == StepOutcome::end) return fail("EOF");
      return fail("reading response: " + head.error);
    }
    const bool tolerant = out.cut_body != CutBody::fails;
    if (out.cut_body == CutBody::status_only && parser.status() < 300) {
      return response_of(parser, !parser.done());
    }
    StepOutcome body = read_until(parser, [&] { return parser.done(); });
    if (body.state == StepOutcome::data) return response_of(parser, false);
    if (tolerant) return response_of(parser, true);
    if (body.state == StepOutcome::timed_out) return fail(expired_text(true, "reading body"));
    if (parser.error() == Error::body_limit) return fail(too_large(parser));
    return fail("reading body: " + body.error);
  }

  // The request as it goes on the wire.
  static std::string request_text(const Target& target, const Outgoing& out) {
    std::string text = out.method + " " + target.target + " HTTP/1.1\r\nHost: " + target.host_header + "\r\n";
    bool has_agent = false;
    for (const auto& [name, value] : out.headers) {
      if (beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
        continue;
      }
      if (out.auth && beast::iequals(name, "Authorization")) continue;
      if (beast::iequals(name, "User-Agent")) has_agent = true;
      text += name + ": " + value + "\r\n";
    }
    if (!has_agent) text += "User-Agent: tolvo\r\n";
    if (out.auth) text += "Authorization: Basic " + base64(out.auth->user + ":" + out.auth->password) + "\r\n";
    const bool bodyless_method = out.method == "GET" || out.method == "HEAD" || out.method == "DELETE" ||
                                 out.method == "OPTIONS" || out.method == "TRACE";
    if (!out.body.empty() || !bodyless_method) text += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
    text += "\r\n";
    text += out.body;
    return text;
  }

  // The response as far as it was read.
  static ClientResponse response_of(http_detail::ResponseParser& parser, bool cut) {
    ClientResponse response;
    response.body_cut = cut;
    response.status = parser.status();
    response.status_line = std::to_string(response.status);
    if (!parser.reason().empty()) response.status_line += " " + parser.reason();
    response.headers = std::move(parser.headers());
    response.body = std::move(parser.body());
    return response;
  }

  // The status stays in the text: a refusal too long to read is still a refusal.
  static std::string too_large(const http_detail::ResponseParser& parser) {
    return "HTTP " + std::to_string(parser.status()) + ": body larger than " +
           std::to_string(HttpClient::max_body_bytes >> 20) + " MiB";
  }

  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds stall_limit_;
  bool stalled_ = false;
  http_detail::TlsContext* tls_;
  static constexpr std::size_t chunk_size = 64 << 10;
  // Where reads land; not cleared, so only the pages a read fills are touched.
  std::unique_ptr<char[]> chunk_{new char[chunk_size]};
  UniqueFd socket_;
  // Freed before the socket closes: it does not own the descriptor.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

bool same_or_subdomain(std::string_view destination, std::string_view initial) {
  if (beast::iequals(destination, initial)) return true;
  if (destination.size() <= initial.size() + 1) return false;
  std::string_view tail = destination.substr(destination.size() - initial.size() - 1);
  return tail[0] == '.' && beast::iequals(tail.substr(1), initial);
}

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    for (auto name : names) {
      if (beast::iequals(header.first, name)) return true;
    }
    return false;
  });
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::chrono::milliseconds stall_limit)
    : timeout_(timeout), stall_limit_(stall_limit), tls_(std::make_shared<http_detail::TlsContext>()) {}

Result<ClientResponse> HttpClient::send(const ClientRequest& request) const {
  std::optional<Clock::time_point> deadline;
  if (timeout_.count() > 0) deadline = Clock::now() + timeout_;
  const std::string word = method_word(request.method);

  Outgoing out{request.method.empty() ? "GET" : request.method, request.headers, request.body,
               request.auth, request.cut_body};
  if (auto checked = check_header_values(out.headers); !checked) {
    return fail_wrap(word + " \"" + shown_url(request.url) + "\"", checked.error());
  }
  std::string url = request.url;
  std::string initial_host;
  for (int redirects = 0;; ++redirects) {
    auto target = parse_target(url);
    if (!target) return fail_wrap(word + " \"" + shown_url(url) + "\"", target.error());
    if (redirects == 0) {
      initial_host = target->host;
      if (!out.auth && target->userinfo) out.auth = target->userinfo;
    }
    Result<ClientResponse> response = fail("no response");
    try {
      Exchange exchange(deadline, stall_limit_, tls_.get());
      response = exchange.run(*target, out);
    } catch (const std::exception& e) {
      response = fail(e.what());
    }
    if (!response) return fail_wrap(word + " \"" + shown_url(url) + "\"", response.error());

    int status = response->status;
    bool keeps_body = status == 307 || status == 308;
    if (status != 301 && status != 302 && status != 303 && !keeps_body) return response;
    auto location = header_value(response->headers, "Location");
    if (!location) return response;

    auto base = urls::parse_uri(url);
    auto reference = urls::parse_uri_reference(*location);
    urls::url next;
    if (!base || !reference || !urls::resolve(*base, *reference, next)) {
      return fail(word + " \"" + *location + "\": failed to parse Location header \"" + *location + "\"");
    }
    next.remove_fragment();
    if (redirects + 1 >= 10) {
      return fail(word + " \"" + shown_url(std::string(next.buffer())) + "\": stopped after 10 redirects");
    }
    if (!keeps_body) {
      if (out.method != "GET" && out.method != "HEAD") out.method = "GET";
      out.body.clear();
      remove_headers(out.headers, {"Content-Type", "Content-Length", "Transfer-Encoding"});
    }
    const bool leaves_tls = target->tls && !beast::iequals(next.scheme(), "https");
    if (leaves_tls || !same_or_subdomain(next.host_address(), initial_host)) {
      // Credentials meant for one host are not handed to another, nor sent in
      // clear after a redirect from https to http.
      out.auth.reset();
      remove_headers(out.headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
    }
    url = std::string(next.buffer());
  }
}

Result<ClientResponse> HttpClient::get(std::string url) const {
  ClientRequest request;
  request.url = std::move(url);
  return send(request);
}

Result<ClientResponse> HttpClient::post_json(std::string url, std::string body) const {
  return send(json_request("POST", std::move(url), std::move(body)));
}

ClientRequest json_request(std::string method, std::string url, std::string body) {
  ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

std::string http_status_text(const ClientResponse& response, BodyText body) {
  return "HTTP " + std::to_string(response.status) + ": " +
         (body == BodyText::trimmed ? trim(response.body) : response.body);
}

std::string returned_http(std::string_view who, const ClientResponse& response, BodyText body) {
  return std::string(who) + " returned " + http_status_text(response, body);
}

Result<std::string> body_of_success(const HttpClient& http, ClientRequest request, std::string_view who) {
  request.cut_body = CutBody::kept;
  auto response = http.send(request);
  if (!response) return fail(response.error());
  if (response->status >= 300) return fail(returned_http(who, *response, BodyText::trimmed));
  return std::move(response->body);
}

}  // namespace tolvo
