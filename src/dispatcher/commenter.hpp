// Acknowledgement comments on Forgejo issues and pull requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// Posts one comment on an issue or pull request.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Result<void> PostComment(const std::string& repo, std::int64_t issue,
                                   const std::string& body) = 0;
};

// The commenter over the Forgejo REST API.
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string base_url, std::string token, std::shared_ptr<const HttpClient> client)
      : BaseURL(std::move(base_url)), Token(std::move(token)), Client(std::move(client)) {}

  Result<void> PostComment(const std::string& repo, std::int64_t issue,
                           const std::string& body) override;

  std::string BaseURL;  // used verbatim
  std::string Token;
  std::shared_ptr<const HttpClient> Client;  // slot commenters share the default one's
};

// BaseURL + "/api/v1/repos/<owner>/<name>/issues/<n>/comments", with owner and
// name escaped as single path segments: a repository text from the network
// cannot point the request (and its token) at another endpoint.
std::string comment_url(std::string_view base_url, std::string_view repo, std::int64_t issue);

}  // namespace tolvo
