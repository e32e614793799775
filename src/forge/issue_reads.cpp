/*
 * Fetches single facts from the forge API and reduces each JSON answer to a small struct or value.
 * The public functions build a URL from the reader's base address, pass it to read(), and pick out
 * the fields they need. Transport and HTTP errors are passed on as they are, while an answer of
 * the wrong shape is reported under "parsing response".
 */
#include "forge/issue_reads.hpp"

#include "base/json.hpp"
#include "base/url_escape.hpp"
#include "forge/client.hpp"

namespace tolvo {
namespace {

std::string repo_url(const ForgeReader& forge, std::string_view repo) {
  return forge.base_url + "/api/v1/repos/" + repo_path(repo);
}

// forge.client is dereferenced without a check, so callers must have set it.
Result<OrderedJson> read(const ForgeReader& forge, std::string url) {
  auto response = forge.client->send(newGetRequest(std::move(url), forge.token));
  if (!response) return fail(response.error());
  return read_first(*response);
}

}  // namespace

Result<std::vector<issueComment>> list_issue_comments_since(const ForgeReader& forge, std::string_view repo,
                                                            std::int64_t issue, const Timestamp& since) {
  // The time is escaped because an RFC 3339 value holds colons and may hold a plus sign, which a
  // query string would turn into a space.
  auto answer = read(forge, repo_url(forge, repo) + "/issues/" + std::to_string(issue) +
                                "/comments?since=" + escape_query_component(format_rfc3339(since)));
  if (!answer) return fail(answer.error());
  auto comments = decode_issue_comments(*answer);
  if (!comments) return fail_wrap("parsing response", comments.error());
  return comments;
}

Result<issueHeader> get_issue_header(const ForgeReader& forge, std::string_view repo, std::int64_t issue) {
  auto answer = read(forge, repo_url(forge, repo) + "/issues/" + std::to_string(issue));
  if (!answer) return fail(answer.error());
  auto object = ObjectReader::of(*answer, "Issue");
  if (!object) return fail_wrap("parsing response", object.error());
  issueHeader header;
  auto title = object->text("title");
  if (!title) return fail_wrap("parsing response", title.error());
  header.title = std::move(*title);
  // The name is taken from the answer, not from the repo argument, so the caller can compare the
  // forge's spelling with its own.
  auto repository = object->object("repository", "Repository");
  if (!repository) return fail_wrap("parsing response", repository.error());
  auto full_name = repository->text("full_name");
  if (!full_name) return fail_wrap("parsing response", full_name.error());
  header.repo = std::move(*full_name);
  return header;
}

Result<pullRequestState> get_pull_request_state(const ForgeReader& forge, std::string_view repo,
                                                std::int64_t number) {
  auto answer = read(forge, repo_url(forge, repo) + "/pulls/" + std::to_string(number));
  if (!answer) return fail(answer.error());
  auto object = ObjectReader::of(*answer, "PullRequest");
  if (!object) return fail_wrap("parsing response", object.error());
  pullRequestState pull;
  auto state = object->text("state");
  if (!state) return fail_wrap("parsing response", state.error());
  pull.state = std::move(*state);
  auto closed_at = object->time("closed_at");
  if (!closed_at) return fail_wrap("parsing response", closed_at.error());
  pull.closed_at = *closed_at;
  return pull;
}

Result<std::string> get_own_login(const ForgeReader& forge) {
  auto answer = read(forge, forge.base_url + "/api/v1/user");
  if (!answer) return fail(answer.error());
  auto object = ObjectReader::of(*answer, "User");
  if (!object) return fail_wrap("parsing response", object.error());
  auto login = object->text("login");
  if (!login) return fail_wrap("parsing response", login.error());
  // An empty login could not identify the account, so it is an error here and callers can rely on
  // a non-empty name.
  if (login->empty()) return fail("parsing response: no login given");
  return login;
}

}  // namespace tolvo
