// Access to the Forgejo REST API, version 1, shared by the forge commands.
//
// Every call goes to "https://" + host + "/api/v1/" with `Authorization:
// token <token>` and `Accept: application/json` (and `Content-Type:
// application/json` when a body is sent). Values that go into a URL path are
// escaped one segment at a time (see repo_path and escape_pchar_segment), so a
// repository, file or user name can never point a request, and its token, at
// another endpoint.
//
// Three ways to read an answer:
//   - forgejoClient::get and send_streaming: a status below 400 is success;
//     otherwise "HTTP %d: %s" with the body as received. get decodes the first
//     JSON value of the body; whatever follows it is not looked at.
//   - read_first (the issue calls): a status below 300 is success and the
//     whole body is parsed ("parsing response: %w"); otherwise
//     "Forgejo returned HTTP %d: %s" with the body trimmed.
//   - forgejoAdminClient: the raw status and body, for callers that test for
//     exact statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/url_escape.hpp"  // escape_pchar_segment, for callers
#include "platform/http_client.hpp"

namespace tolvo {

// A forge call fails when it makes no progress (connecting, or no bytes
// received) for this long; a transfer that keeps moving is never cut.
inline constexpr std::chrono::seconds forge_stall_limit{60};

// The HTTP client of one forge command: no overall time limit, the stall limit
// above, redirects and TLS as the platform does them.
std::shared_ptr<const HttpClient> forge_http_client();

// "<owner>/<name>" for a URL path: the repository is split at its first "/"
// and each side escaped as one segment ("a/b/c" gives "a/b%2Fc"). A normal
// owner/name comes out unchanged.
std::string repo_path(std::string_view repo);

// "https://" + host + "/api/v1/" + path, the path used as given (one leading
// "/" removed).
std::string api_url(std::string_view host, std::string_view path);

// An authenticated JSON POST of `body` to the full `url`.
Result<ClientRequest> newPostRequest(std::string url, std::string_view token, std::string body);

// An authenticated GET of `url`.
ClientRequest newGetRequest(std::string url, std::string_view token);

// Fails unless both sides of owner/name are real names: "." and ".." would
// name another endpoint once a proxy or server normalises the path.
Result<void> check_repo(std::string_view repo);

// What a 404 leaves unsaid, for the end of its error text: " (repository
// <repo>, URL <url>)". Empty for any other status.
std::string not_found_detail(const ClientResponse& response, std::string_view repo, std::string_view url);

// Read-first convention: success below 300, then the whole body parsed. A
// refusal reads "Forgejo returned HTTP %d: %s", with not_found_detail for
// `repo` and `url`.
Result<OrderedJson> read_first(const ClientResponse& response, std::string_view repo = {},
                               std::string_view url = {});

// The error text of a refused streaming call: "HTTP %d: %s", body unchanged.
Error http_status_error(const ClientResponse& response);

// What one command invocation needs to reach one repository.
struct forgejoClient {
  std::string host;   // from --host: no scheme, no path; may carry ":port"
  std::string repo;   // owner/name
  std::string token;
  std::shared_ptr<const HttpClient> http = forge_http_client();

  // "repos/<owner>/<name>" with both escaped: the start of a repository path.
  std::string repos_path() const;

  // GET of `path` (relative to the API root, one leading "/" removed) with the
  // streaming convention; the answer's first JSON value.
  Result<OrderedJson> get(std::string_view path) const;

  // Sends `request` with the streaming convention: below 400 is success (the
  // answer is returned unread), otherwise "HTTP %d: %s" (and not_found_detail).
  // Fails before sending when check_repo refuses the repository.
  Result<ClientResponse> send_streaming(const ClientRequest& request) const;
};

// The administration client: raw answers, each caller tests its own status.
struct forgejoAdminClient {
  std::string baseURL;  // "https://" + host, trailing "/" removed
  std::string token;
  std::shared_ptr<const HttpClient> http;

  // baseURL from the --host value, a client with a 15-second limit per request.
  static forgejoAdminClient make(std::string_view host, std::string token);

  using Answer = ClientResponse;

  // `method` to baseURL + "/api/v1/" + path (one leading "/" removed; the
  // caller escapes the values in it) with the token, Content-Type and Accept
  // "application/json" on every method; `body` sent when not empty. Fails only
  // when the request cannot be built or sent; an answer body cut short is
  // taken as far as it came.
  Result<Answer> doRequest(std::string_view method, std::string_view path,
                           std::string body = "") const;
  // The same with basic authentication in place of the token.
  Result<Answer> doBasicAuth(std::string_view method, std::string_view path,
                             std::string_view username, std::string_view password,
                             std::string body = "") const;
};

}  // namespace tolvo
