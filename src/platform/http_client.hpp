// HTTP/1.1 client over plain TCP or TLS (system trust store, SNI, host-name
// verification; SSL_CERT_FILE / SSL_CERT_DIR are honoured).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/http_server.hpp"  // Headers

namespace tolvo {

struct BasicAuth {
  std::string user;
  std::string password;
};

// What an answer body that breaks off (the connection closes early, a read
// fails or runs out of time) gives.
enum class CutBody {
  fails,     // the call fails: "reading body: ..."
  kept,      // the response, with the bytes that arrived and `body_cut` set
  // As `kept`, and for a status below 300 the body is not waited for at all:
  // for calls that only look at the status.
  status_only,
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // a value holding CR, LF or NUL fails the call unsent
  std::string body;
  std::optional<BasicAuth> auth;
  CutBody cut_body = CutBody::fails;
};

struct ClientResponse {
  int status = 0;
  std::string status_line;  // "404 Not Found"
  Headers headers;
  std::string body;
  bool body_cut = false;  // only when the request keeps a cut body
};

// A request that sends `body` with Content-Type application/json.
ClientRequest json_request(std::string method, std::string url, std::string body);

// How a refusal's text shows the answer body.
enum class BodyText { trimmed, as_received };
// "HTTP <status>: <body>": the server's own explanation goes with the status.
std::string http_status_text(const ClientResponse& response, BodyText body);
// "<who> returned HTTP <status>: <body>".
std::string returned_http(std::string_view who, const ClientResponse& response, BodyText body);

namespace http_detail {
struct TlsContext;
}

class HttpClient {
 public:
  // A response body is read whole into memory up to this size; a larger one
  // fails the call.
  static constexpr std::size_t max_body_bytes = std::size_t{64} << 20;

  // `timeout`: one overall time limit per request, redirects included.
  // `stall_limit`: a call fails when one step (name lookup, connecting, the TLS
  // handshake, sending, each read) makes no progress for this long; a transfer
  // that keeps moving is never cut. 0 = none, for either.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                      std::chrono::milliseconds stall_limit = std::chrono::milliseconds(0));

  // Sends the request, follows redirects as browsers do (at most 10; credentials
  // are dropped when a redirect leaves the first host or goes from https to
  // http), and reads the whole response. Any status is a success here; transport failures read
  // `Post "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused`.
  Result<ClientResponse> send(const ClientRequest& request) const;

  // Shorthands.
  Result<ClientResponse> get(std::string url) const;
  Result<ClientResponse> post_json(std::string url, std::string body) const;  // json_request

  // The overall time limit of one request (0: none).
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds stall_limit_;
  // The TLS settings and trust store, loaded on the first https request and
  // shared by copies of this client.
  std::shared_ptr<http_detail::TlsContext> tls_;
};

// Sends `request` and gives the body of an answer below 300, as far as it came
// (a body that breaks off is data, not an error); any other status fails with
// "<who> returned HTTP <status>: <body trimmed>".
Result<std::string> body_of_success(const HttpClient& http, ClientRequest request, std::string_view who);

}  // namespace tolvo
