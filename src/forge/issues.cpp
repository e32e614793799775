/*
 * Reads and comments on forge issues, and works out which issue a command line means. The decode
 * functions turn parsed JSON into plain structs and fail on a wrongly typed field; the call
 * functions build a URL, send the request, read one JSON value and hand it to a decoder. Decoding
 * errors gain the prefix "parsing response" in the call functions, so the decoders can be shared
 * with other readers. Command code calls resolve_issue_target first, then passes its repository
 * and number to the calls.
 */
#include "forge/issues.hpp"

#include <charconv>

#include "base/text.hpp"
#include "base/time.hpp"
#include "config/configuration.hpp"
#include "forge/client.hpp"
#include "model/probes.hpp"

namespace tolvo {
namespace {

Result<issueUser> decode_user(const ObjectReader& parent) {
  auto reader = parent.object("user", "issueUser");
  if (!reader) return fail(reader.error());
  auto login = reader->text("login");
  if (!login) return fail(login.error());
  return issueUser{std::move(*login)};
}

// The time as the server wrote it, once it reads as one.
Result<forgeTime> decode_time(const ObjectReader& parent, std::string_view key) {
  // Parsing serves only as a check; what is kept is the server's own text, so dates are shown in
  // the offset the server used.
  auto parsed = parent.time(key);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_zero()) return forgeTime{};
  // find() can be dereferenced at this point because a non-zero time was just read from the same
  // key.
  return forgeTime{parent.find(key)->get<std::string>()};
}

}  // namespace

// Cuts by fixed position: "2024-05-06T07:08:09Z" gives "2024-05-06" here and "07:08" from
// hour_minute(). This relies on decode_time storing only text that parsed as a time. Empty text
// stands for the zero time and is shown as such.
std::string forgeTime::date() const { return text.empty() ? "0001-01-01" : text.substr(0, 10); }
std::string forgeTime::hour_minute() const { return text.empty() ? "00:00" : text.substr(11, 5); }

Result<issueResponse> decode_issue(const OrderedJson& value) {
  auto reader = ObjectReader::of(value, "issueResponse");
  if (!reader) return fail(reader.error());
  issueResponse issue;
  FieldReader read(*reader);
  read.integer("number", issue.Number);
  read.text("title", issue.Title);
  read.text("state", issue.State);
  read.text("body", issue.Body);
  read.text("html_url", issue.HTMLURL);
  // The reader collects a failure from the fields above, so one check after the group is enough.
  // It must come before the issue is used.
  if (read.error()) return fail(*read.error());
  auto user = decode_user(*reader);
  if (!user) return fail(user.error());
  issue.User = std::move(*user);
  auto created = decode_time(*reader, "created_at");
  if (!created) return fail(created.error());
  issue.CreatedAt = std::move(*created);
  return issue;
}

// One bad element fails the whole list, so callers do not get a partial set of comments. An empty
// array gives an empty list.
Result<std::vector<issueComment>> decode_issue_comments(const OrderedJson& value) {
  auto list = array_of(value, "issueComment");
  if (!list) return fail(list.error());
  std::vector<issueComment> comments;
  comments.reserve((*list)->size());
  for (const auto& element : **list) {
    auto reader = ObjectReader::of(element, "issueComment");
    if (!reader) return fail(reader.error());
    issueComment comment;
    FieldReader read(*reader);
    read.integer("id", comment.ID);
    read.text("body", comment.Body);
    if (read.error()) return fail(*read.error());
    auto user = decode_user(*reader);
    if (!user) return fail(user.error());
    comment.User = std::move(*user);
    auto created = decode_time(*reader, "created_at");
    if (!created) return fail(created.error());
    comment.CreatedAt = std::move(*created);
    comments.push_back(std::move(comment));
  }
  return comments;
}

Result<std::int64_t> decode_comment_id(const OrderedJson& value) {
  auto reader = ObjectReader::of(value, "commentResponse");
  if (!reader) return fail(reader.error());
  return reader->integer("id");
}

namespace {

std::string issue_url(std::string_view host, std::string_view repo, std::int64_t issue) {
  return api_url(host, "repos/" + repo_path(repo) + "/issues/" + std::to_string(issue));
}

Result<OrderedJson> read_first_call(const ClientRequest& request, std::string_view repo) {
  auto response = forge_http_client()->send(request);
  if (!response) return fail(response.error());
  return read_first(*response, repo, request.url);
}

}  // namespace

Result<std::int64_t> postComment(std::string_view host, std::string_view repo, std::int64_t issue,
                                 std::string_view body, std::string_view token) {
  // The body goes through the JSON encoder, so quotes and line breaks in a comment arrive intact.
  auto request = newPostRequest(issue_url(host, repo, issue) + "/comments", token,
                                encode(Json{{"body", std::string(body)}}));
  if (!request) return fail(request.error());
  auto answer = read_first_call(*request, repo);
  if (!answer) return fail(answer.error());
  auto id = decode_comment_id(*answer);
  if (!id) return fail_wrap("parsing response", id.error());
  return id;
}

Result<issueResponse> getIssue(std::string_view host, std::string_view repo, std::int64_t issue,
                               std::string_view token) {
  auto answer = read_first_call(newGetRequest(issue_url(host, repo, issue), token), repo);
  if (!answer) return fail(answer.error());
  auto decoded = decode_issue(*answer);
  if (!decoded) return fail_wrap("parsing response", decoded.error());
  return decoded;
}

Result<std::vector<issueComment>> getIssueComments(std::string_view host, std::string_view repo,
                                                   std::int64_t issue, std::string_view token) {
  // A single request is made, with the page size given in the query.
  auto answer =
      read_first_call(newGetRequest(issue_url(host, repo, issue) + "/comments?limit=50", token), repo);
  if (!answer) return fail(answer.error());
  auto decoded = decode_issue_comments(*answer);
  if (!decoded) return fail_wrap("parsing response", decoded.error());
  return decoded;
}

Result<std::int64_t> parse_issue_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus. So "+5" reads
  // as 5, while "-5" is remembered as negative and refused below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // After one sign is removed, from_chars would still accept a minus, so "+-5" is caught by asking
  // for a digit in front. Comparing end refuses "12x", where parsing stops early, and problem
  // catches numbers too large for 64 bits.
  const bool all_digits = !digits.empty() && digits.front() >= '0' && digits.front() <= '9' &&
                          end == digits.data() + digits.size();
  if (problem != std::errc() || !all_digits || negative || value <= 0) {
    return fail("issue must be a positive integer, got " + quote(text));
  }
  return value;
}

// The repository comes from the first source that has one: the first of two arguments, the --repo
// value, the git remote, then the configured repository. The issue is the last argument; with no
// arguments its text is empty and the number check refuses it.
Result<issueTarget> resolve_issue_target(const std::vector<std::string>& args,
                                         std::string repo_flag) {
  issueTarget target;
  target.repo = std::move(repo_flag);
  std::string issue_text = args.empty() ? std::string() : args.back();
  if (args.size() >= 2) target.repo = args[0];
  if (target.repo.empty()) {
    auto inferred = repoFromGitRemote();
    if (!inferred) {
      // Outside a checkout: the repository this installation is configured for.
      auto configured = config::configured_text(config::Setting::repo);
      if (!configured) return fail(configured.error());
      // With nothing configured either, the error from the git lookup is reported, as it explains
      // why the repository could not be inferred.
      if (!*configured) {
        return fail_wrap("--repo not set and could not infer from git remote", inferred.error());
      }
      inferred = std::move(**configured);
    }
    target.repo = std::move(*inferred);
  }
  // Checked after all sources have been tried, so an inferred or configured name must meet the
  // same rule as a typed one.
  if (auto valid = check_repo(target.repo); !valid) return fail(valid.error());
  auto number = parse_issue_number(issue_text);
  if (!number) return fail(number.error());
  target.issue = *number;
  return target;
}

}  // namespace tolvo
