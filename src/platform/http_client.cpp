#include "platform/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tolvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace http_detail {

// OpenSSL's own context rather than asio's ssl::context: that one starts
// OpenSSL from a static object in every program that contains it, and a
// command that never speaks TLS should not pay for that.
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

std::string system_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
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
  std::string scheme = std::string(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

// The io_context of this thread's exchanges, one after the other. Making one
// costs an eventfd, an epoll instance and a timer descriptor, and closing them
// as many calls again: a tenth of a dispatch's time on loopback.
std::unique_ptr<asio::io_context>& thread_context() {
  thread_local std::unique_ptr<asio::io_context> context;
  if (!context) context = std::make_unique<asio::io_context>(1);
  return context;
}

// One request on one new connection. Every step runs on the thread's
// io_context until it completes or the overall deadline passes; each step
// waits for its own operations, so none is left when an exchange ends.
class Exchange {
 public:
  Exchange(std::optional<Clock::time_point> deadline, std::chrono::milliseconds stall_limit,
           http_detail::TlsContext* tls)
      : deadline_(deadline), stall_limit_(stall_limit), tls_(tls), socket_(io_) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    // Left by an exception, operations may still be queued with handlers that
    // point into this exchange's frames: the context goes with them, unrun,
    // once the socket is closed, and the thread's next exchange makes another.
    if (std::uncaught_exceptions() > exceptions_at_start_) {
      error_code ignored;
      socket_.close(ignored);
      resolver_.reset();
      doomed_ = std::move(thread_context());
    }
  }

  Result<ClientResponse> run(const Target& target, const Outgoing& out) {
    auto endpoints = resolve(target);
    if (!endpoints) return fail(std::move(endpoints).error());
    if (auto connected = connect(*endpoints); !connected) return fail(connected.error());
    if (!target.tls) return transfer(socket_, target, out);

    SSL_CTX* context = tls_->get();
    if (!context) return fail(tls_->error);
    SSL* handle = SSL_new(context);
    if (handle == nullptr) return fail("tls: out of memory");
    ssl::stream<tcp::socket&> stream(socket_, handle);  // owns `handle` from here
    error_code ec;
    asio::ip::make_address(target.host, ec);
    bool is_ip = !ec;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, target.host.c_str());
      SSL_set1_host(handle, target.host.c_str());
    }
    bool done = false;
    stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!wait(done)) return fail(expired_text(false, "tls: handshake"));
    if (ec) {
      long verify = SSL_get_verify_result(handle);
      if (verify != X509_V_OK) {
        return fail(std::string("tls: failed to verify certificate: ") +
                    X509_verify_cert_error_string(verify));
      }
      return fail("tls: " + system_text(ec));
    }
    return transfer(stream, target, out);
  }

 private:
  // Runs the io_context until `done`, the overall deadline or, for this one
  // step, the stall limit; when time runs out cancels by closing the socket and
  // returns false (`stalled_` tells which limit it was).
  bool wait(bool& done) {
    io_.restart();
    std::optional<Clock::time_point> until = deadline_;
    stalled_ = false;
    if (stall_limit_.count() > 0) {
      const auto stall_at = Clock::now() + stall_limit_;
      if (!until || stall_at < *until) {
        until = stall_at;
        stalled_ = true;
      }
    }
    if (until) {
      while (!done && Clock::now() < *until && io_.run_one_until(*until) > 0) {
      }
    } else {
      while (!done && io_.run_one() > 0) {
      }
    }
    if (done) return true;
    error_code ignored;
    socket_.close(ignored);
    if (resolver_) resolver_->cancel();
    io_.restart();
    io_.run();
    return false;
  }

  // The error for a step that ran out of time: the overall time limit's text,
  // or, when the step made no progress within the stall limit, `step` followed
  // by the usual "i/o timeout".
  std::string expired_text(bool reading_body, std::string_view step) const {
    if (stalled_) return std::string(step) + ": i/o timeout";
    return timeout_text(reading_body);
  }

  std::string timeout_text(bool reading_body) const {
    return reading_body
               ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
               : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }

  Result<std::vector<tcp::endpoint>> resolve(const Target& target) {
    unsigned long number = 0;
    auto [end, problem] =
        std::from_chars(target.port.data(), target.port.data() + target.port.size(), number);
    if (problem != std::errc() || end != target.port.data() + target.port.size() || number > 65535) {
      return fail("dial tcp: address " + target.port + ": invalid port");
    }
    auto port = static_cast<std::uint16_t>(number);
    error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
    resolver_.emplace(io_);
    bool done = false;
    std::vector<tcp::endpoint> endpoints;
    resolver_->async_resolve(target.host, target.port,
                             [&](error_code e, const tcp::resolver::results_type& results) {
                               ec = e;
                               for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                               done = true;
                             });
    if (!wait(done)) return fail(expired_text(false, "dial tcp: lookup " + target.host));
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        (!ec && endpoints.empty())) {
      return fail("dial tcp: lookup " + target.host + ": no such host");
    }
    if (ec) return fail("dial tcp: lookup " + target.host + ": " + ec.message());
    return endpoints;
  }

  static std::string endpoint_text(const tcp::endpoint& endpoint) {
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
  }

  Result<void> connect(const std::vector<tcp::endpoint>& endpoints) {
    std::string last;
    for (const auto& endpoint : endpoints) {
      error_code ec;
      bool done = false;
      socket_.async_connect(endpoint, [&](error_code e) {
        ec = e;
        done = true;
      });
      if (!wait(done)) return fail(expired_text(false, "dial tcp " + endpoint_text(endpoint)));
      if (!ec) {
        socket_.set_option(tcp::no_delay(true), ec);
        return ok();
      }
      last = "dial tcp " + endpoint_text(endpoint) + ": connect: " + system_text(ec);
      socket_.close(ec);
    }
    return fail(last);
  }

  template <class Stream>
  Result<ClientResponse> transfer(Stream& stream, const Target& target, const Outgoing& out) {
    http::request<http::string_body> request;
    http::verb verb = http::string_to_verb(out.method);
    if (verb == http::verb::unknown) {
      request.method_string(out.method);
    } else {
      request.method(verb);
    }
    request.target(target.target);
    request.version(11);
    request.set(http::field::host, target.host_header);
    bool has_agent = false;
    for (const auto& [name, value] : out.headers) {
      if (beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
        continue;
      }
      if (out.auth && beast::iequals(name, "Authorization")) continue;
      if (beast::iequals(name, "User-Agent")) has_agent = true;
      request.insert(name, value);
    }
    if (!has_agent) request.set(http::field::user_agent, "tolvo");
    if (out.auth) {
      request.set(http::field::authorization,
                  "Basic " + base64(out.auth->user + ":" + out.auth->password));
    }
    bool bodyless_method = out.method == "GET" || out.method == "HEAD" ||
                           out.method == "DELETE" || out.method == "OPTIONS" ||
                           out.method == "TRACE";
    if (!out.body.empty() || !bodyless_method) request.content_length(out.body.size());
    request.body() = out.body;

    error_code write_error;
    bool done = false;
    http::async_write(stream, request, [&](error_code e, std::size_t) {
      write_error = e;
      done = true;
    });
    if (!wait(done)) return fail(expired_text(false, "write tcp"));
    // A server may answer and close before reading all we sent; its answer
    // still counts, so read before reporting a failed write.

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(HttpClient::max_body_bytes);
    if (out.method == "HEAD") parser.skip(true);
    error_code ec;
    // Read piece by piece, so that the stall limit applies to each read and a
    // long transfer that keeps moving is never cut.
    while (!ec && !parser.is_header_done()) {
      done = false;
      http::async_read_some(stream, buffer, parser, [&](error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      if (!wait(done)) return fail(expired_text(false, "reading response"));
    }
    if (ec == http::error::body_limit) return fail(too_large(parser));
    if (ec) {
      if (write_error) return fail("write tcp: " + system_text(write_error));
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == ssl::error::stream_truncated) {
        return fail("EOF");
      }
      return fail("reading response: " + system_text(ec));
    }
    const bool tolerant = out.cut_body != CutBody::fails;
    if (out.cut_body == CutBody::status_only && parser.get().result_int() < 300) {
      return response_of(parser, !parser.is_done());
    }
    while (!ec && !parser.is_done()) {
      done = false;
      http::async_read_some(stream, buffer, parser, [&](error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      if (!wait(done)) {
        if (tolerant) return response_of(parser, true);
        return fail(expired_text(true, "reading body"));
      }
    }
    if (ec == http::error::body_limit) {
      if (tolerant) return response_of(parser, true);
      return fail(too_large(parser));
    }
    if (ec) {
      if (ec == ssl::error::stream_truncated && parser.need_eof()) {
        // A body that ends with the connection, closed without a TLS close_notify.
        parser.put_eof(ec);
      }
      if (ec && tolerant) return response_of(parser, true);
      if (ec) return fail("reading body: " + system_text(ec));
    }
    return response_of(parser, false);
  }

  // The response as far as it was read.
  static ClientResponse response_of(http::response_parser<http::string_body>& parser, bool cut) {
    ClientResponse response;
    response.body_cut = cut;
    auto& message = parser.get();
    response.status = static_cast<int>(message.result_int());
    response.status_line = std::to_string(response.status);
    if (!message.reason().empty()) {
      response.status_line += " ";
      response.status_line += message.reason();
    }
    for (const auto& field : message) {
      response.headers.emplace_back(field.name_string(), field.value());
    }
    response.body = std::move(message.body());
    return response;
  }

  // The status stays in the text: a refusal too long to read is still a refusal.
  static std::string too_large(const http::response_parser<http::string_body>& parser) {
    return "HTTP " + std::to_string(parser.get().result_int()) + ": body larger than " +
           std::to_string(HttpClient::max_body_bytes >> 20) + " MiB";
  }

  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds stall_limit_;
  bool stalled_ = false;
  http_detail::TlsContext* tls_;
  const int exceptions_at_start_ = std::uncaught_exceptions();
  // Destroyed last, after the socket and resolver that use it.
  std::unique_ptr<asio::io_context> doomed_;
  asio::io_context& io_ = *thread_context();
  tcp::socket socket_;
  std::optional<tcp::resolver> resolver_;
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
