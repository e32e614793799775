#include "dispatcher/commenter.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo {
namespace {

// One path segment: everything outside pchar is percent-encoded, and the dot
// segments "." and ".." are encoded too so that no client or proxy folds them.
std::string escape_segment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  boost::urls::encoding_opts opts;
  return boost::urls::encode(segment, boost::urls::pchars, opts);
}

}  // namespace

std::string comment_url(std::string_view base_url, std::string_view repo, std::int64_t issue) {
  std::string path;
  if (const auto slash = repo.find('/'); slash == std::string_view::npos) {
    path = escape_segment(repo);
  } else {
    path = escape_segment(repo.substr(0, slash)) + "/" + escape_segment(repo.substr(slash + 1));
  }
  return std::string(base_url) + "/api/v1/repos/" + path + "/issues/" + std::to_string(issue) +
         "/comments";
}

Result<void> HTTPCommenter::PostComment(const std::string& repo, std::int64_t issue,
                                        const std::string& body) {
  ClientRequest request;
  request.method = "POST";
  request.url = comment_url(BaseURL, repo, issue);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
  request.body = encode(Json{{"body", body}});
  auto response = Client->send(request);
  if (!response) return fail(response.error());
  if (response->status < 300) return ok();
  return fail("Forgejo returned HTTP " + std::to_string(response->status) + ": " +
              trim(response->body));
}

}  // namespace tolvo
