/*
 * Posts a comment to Forgejo as JSON. PostComment builds the address, then the request, then sends
 * it; the first step to fail ends the call with its error.
 */
#include "dispatcher/commenter.hpp"

#include "base/json.hpp"
#include "forge/client.hpp"

namespace tolvo {

std::string comment_url(std::string_view base_url, std::string_view repo, std::int64_t issue) {
  return std::string(base_url) + "/api/v1/repos/" + repo_path(repo) + "/issues/" + std::to_string(issue) +
         "/comments";
}

Result<void> HTTPCommenter::PostComment(const std::string& repo, std::int64_t issue,
                                        const std::string& body) {
  const std::string url = comment_url(BaseURL, repo, issue);
  auto request = newPostRequest(url, Token, encode(Json{{"body", body}}));
  if (!request) return fail(request.error());
  auto response = Client->send(*request);
  if (!response) return fail(response.error());
  // Statuses below 300 count as posted; a redirect that reaches this point is an error.
  if (response->status < 300) return ok();
  return fail(returned_http("Forgejo", *response, BodyText::trimmed));
}

}  // namespace tolvo
