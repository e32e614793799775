#include "dispatcher/commenter.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url_escape.hpp"

namespace tolvo {

std::string comment_url(std::string_view base_url, std::string_view repo, std::int64_t issue) {
  std::string path;
  if (const auto slash = repo.find('/'); slash == std::string_view::npos) {
    path = escape_pchar_segment(repo);
  } else {
    path = escape_pchar_segment(repo.substr(0, slash)) + "/" +
           escape_pchar_segment(repo.substr(slash + 1));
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
