/*
 * Builds authenticated Forgejo requests, sends them and sorts answers into values and errors.
 * forgejoClient::get goes through api_url, newGetRequest and send_streaming, which checks the
 * repository before sending and the status after, and then decodes the JSON. The admin client's
 * two calls meet in admin_call, which hands the status back without judging it. newPostRequest and
 * read_first are separate pieces for callers that do their own sending and reading.
 */
#include "forge/client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/text.hpp"

namespace tolvo {
namespace {

constexpr std::string_view json_type = "application/json";

// Lets callers write "/repos/x" or "repos/x" for the same URL, as the prefixes they are joined to
// already end in "/". Just one slash goes: "//x" becomes "/x".
std::string_view without_leading_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

// Zero milliseconds stands for no overall limit. Each call makes a new client, but copies of one
// forgejoClient share theirs through the pointer.
std::shared_ptr<const HttpClient> forge_http_client() {
  return std::make_shared<const HttpClient>(std::chrono::milliseconds(0), forge_stall_limit);
}

// Without a slash the whole text becomes one segment and no slash is added, so "tolvo" stays
// "tolvo".
std::string repo_path(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return escape_pchar_segment(repo);
  return escape_pchar_segment(repo.substr(0, slash)) + "/" + escape_pchar_segment(repo.substr(slash + 1));
}

// Nothing is escaped here, because the path may already carry a query such as "?limit=50" whose
// "?" and "=" must survive. Values have to be escaped before they are put into the path.
std::string api_url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + "/api/v1/" + std::string(without_leading_slash(path));
}

Result<ClientRequest> newPostRequest(std::string url, std::string_view token, std::string body) {
  // The parse is only a check; the request keeps the text as given. It must come before the move
  // below, which empties `url`.
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return fail("parse \"" + url + "\": " + parsed.error().message());
  }
  ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "token " + std::string(token)},
                     {"Content-Type", std::string(json_type)},
                     {"Accept", std::string(json_type)}};
  request.body = std::move(body);
  return request;
}

// Leaves the method at the default of ClientRequest, and does not parse the URL, so there is no
// error to return.
ClientRequest newGetRequest(std::string url, std::string_view token) {
  ClientRequest request;
  request.url = std::move(url);
  request.headers = {{"Authorization", "token " + std::string(token)},
                     {"Accept", std::string(json_type)}};
  return request;
}

Result<void> check_repo(std::string_view repo) {
  const auto slash = repo.find('/');
  // Without a slash, substr(0, npos) yields the whole text as the first part. The second needs the
  // test, since npos + 1 wraps round to 0 and would yield the whole text again.
  for (std::string_view part : {repo.substr(0, slash), slash == std::string_view::npos ? "" : repo.substr(slash + 1)}) {
    if (part == "." || part == "..") {
      return fail("invalid repository " + quote(repo) + ": \".\" and \"..\" are not owner or repository names");
    }
  }
  return ok();
}

std::string not_found_detail(const ClientResponse& response, std::string_view repo, std::string_view url) {
  if (response.status != 404 || repo.empty()) return "";
  return " (repository " + std::string(repo) + ", URL " + std::string(url) + ")";
}

// The bound is stricter than in send_streaming: a 302 that reaches this point is a refusal here,
// but a success there.
Result<OrderedJson> read_first(const ClientResponse& response, std::string_view repo, std::string_view url) {
  if (response.status >= 300) {
    return fail(returned_http("Forgejo", response, BodyText::trimmed) + not_found_detail(response, repo, url));
  }
  auto value = decode(response.body);
  if (!value) return fail_wrap("parsing response", value.error());
  return value;
}

Error http_status_error(const ClientResponse& response) {
  return Error(http_status_text(response, BodyText::as_received));
}

std::string forgejoClient::repos_path() const { return "repos/" + repo_path(repo); }

// The repository is checked first, so for a refused name neither the request nor its token is
// sent. A transport failure is returned as it is, and the URL is added to the error text only for
// a 404.
Result<ClientResponse> forgejoClient::send_streaming(const ClientRequest& request) const {
  if (auto valid = check_repo(repo); !valid) return fail(valid.error());
  auto response = http->send(request);
  if (!response) return response;
  if (response->status >= 400) {
    return fail(http_status_text(*response, BodyText::as_received) + not_found_detail(*response, repo, request.url));
  }
  return response;
}

Result<OrderedJson> forgejoClient::get(std::string_view path) const {
  auto response = send_streaming(newGetRequest(api_url(host, path), token));
  if (!response) return fail(response.error());
  return decode_first(response->body);
}

forgejoAdminClient forgejoAdminClient::make(std::string_view host, std::string token) {
  std::string base = "https://" + std::string(host);
  while (base.ends_with('/')) base.pop_back();
  return {std::move(base), std::move(token),
          std::make_shared<const HttpClient>(std::chrono::seconds(15), forge_stall_limit)};
}

namespace {

// Common to both admin calls. A status of 404 or 500 is still a successful Result; an error here
// comes from sending the request.
Result<forgejoAdminClient::Answer> admin_call(const forgejoAdminClient& client,
                                              std::string_view method, std::string_view path,
                                              std::optional<BasicAuth> auth, std::string body) {
  ClientRequest request;
  request.method = std::string(method);
  request.url = client.baseURL + "/api/v1/" + std::string(without_leading_slash(path));
  request.headers = {{"Content-Type", std::string(json_type)}, {"Accept", std::string(json_type)}};
  // Exactly one kind of credential goes into the request: basic authentication when given,
  // otherwise the token header.
  if (auth) {
    request.auth = std::move(auth);
  } else {
    request.headers.emplace_back("Authorization", "token " + client.token);
  }
  request.body = std::move(body);
  // Keeps what has arrived of a body that breaks off, so the caller still gets the status to test.
  request.cut_body = CutBody::kept;
  return client.http->send(request);
}

}  // namespace

Result<forgejoAdminClient::Answer> forgejoAdminClient::doRequest(std::string_view method,
                                                                  std::string_view path,
                                                                  std::string body) const {
  return admin_call(*this, method, path, std::nullopt, std::move(body));
}

// Copies the name and password into strings, so the request does not depend on the views the
// caller passed.
Result<forgejoAdminClient::Answer> forgejoAdminClient::doBasicAuth(std::string_view method,
                                                                    std::string_view path,
                                                                    std::string_view username,
                                                                    std::string_view password,
                                                                    std::string body) const {
  return admin_call(*this, method, path, BasicAuth{std::string(username), std::string(password)},
                    std::move(body));
}

}  // namespace tolvo
