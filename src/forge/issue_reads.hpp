// The reads with which the dispatcher checks an event against the forge: the
// comments of an issue since a time, the issue itself, a pull request, and the
// account its own token belongs to. Each goes to BaseURL + "/api/v1/..." with
// the read-first convention of the issue calls (see forge/client.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "forge/issues.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// Where and as whom the reads are made.
struct ForgeReader {
  std::string base_url;  // the --forgejo-url value, used verbatim
  std::string token;
  const HttpClient* client = nullptr;
};

// An issue as the dispatcher needs it: the repository in the forge's own
// spelling (empty when the answer leaves it out) and the title.
struct issueHeader {
  std::string repo;
  std::string title;
};

struct pullRequestState {
  std::string state;   // "open" or "closed"
  Timestamp closed_at;  // zero while open
};

// GET repos/{owner}/{name}/issues/{n}/comments?since=...: the forge answers
// the comments changed since that time by its own clock.
Result<std::vector<issueComment>> list_issue_comments_since(const ForgeReader& forge, std::string_view repo,
                                                            std::int64_t issue, const Timestamp& since);
// GET repos/{owner}/{name}/issues/{n}.
Result<issueHeader> get_issue_header(const ForgeReader& forge, std::string_view repo, std::int64_t issue);
// GET repos/{owner}/{name}/pulls/{n}.
Result<pullRequestState> get_pull_request_state(const ForgeReader& forge, std::string_view repo,
                                                std::int64_t number);
// GET user: the login of the token's own account.
Result<std::string> get_own_login(const ForgeReader& forge);

}  // namespace tolvo
