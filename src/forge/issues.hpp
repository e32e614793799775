// The issue calls (post a comment, get an issue, list its comments), the
// records they read, and the repository and issue number that both issue
// commands take from their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tolvo {

// A timestamp kept as the server wrote it (RFC 3339, checked), so that dates
// print in the offset the server gave. Empty: the zero time.
struct forgeTime {
  std::string text;
  std::string date() const;          // "2026-12-15"
  std::string hour_minute() const;   // "21:05"
};

struct issueUser {
  std::string login;
};

struct issueResponse {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  issueUser User;
  forgeTime CreatedAt;
  std::string HTMLURL;
};

struct issueComment {
  std::int64_t ID = 0;
  std::string Body;
  issueUser User;
  forgeTime CreatedAt;
};

// Decoders of the answers: unknown keys ignored, keys matched without regard
// to case, null and missing keys give zero values, a wrong type fails.
Result<issueResponse> decode_issue(const OrderedJson& value);
Result<std::vector<issueComment>> decode_issue_comments(const OrderedJson& value);
// The `id` of a posted comment.
Result<std::int64_t> decode_comment_id(const OrderedJson& value);

// The calls, each over a new client (see forge_http_client) and with the
// read-first convention.
Result<std::int64_t> postComment(std::string_view host, std::string_view repo, std::int64_t issue,
                                 std::string_view body, std::string_view token);
Result<issueResponse> getIssue(std::string_view host, std::string_view repo, std::int64_t issue,
                               std::string_view token);
Result<std::vector<issueComment>> getIssueComments(std::string_view host, std::string_view repo,
                                                   std::int64_t issue, std::string_view token);

// The repository and issue of `comment` and `issue view`: with two arguments
// the first is the repository (over `repo_flag`); an empty repository is taken
// from the git remote; the issue text must be a positive decimal number with
// an optional sign.
struct issueTarget {
  std::string repo;
  std::int64_t issue = 0;
};
Result<issueTarget> resolve_issue_target(const std::vector<std::string>& args,
                                         std::string repo_flag);

// A positive decimal issue number, optional sign; anything else fails with
// "issue must be a positive integer, got %q".
Result<std::int64_t> parse_issue_number(std::string_view text);

}  // namespace tolvo
