/*
 * Answers a forge's REST calls from data the test supplies. serve() tries a canned answer first,
 * then the test's prefix handlers, and only then checks authorization and calls builtin(), whose
 * nullopt turns into a 404. Canned answers and handlers therefore work without an Authorization
 * header. Posted comments and dispatches change the stored state, which the test reads back
 * through comments() and dispatches(). One mutex guards all of that state, and builtin() relies on
 * its caller holding it.
 */
#include "fakes/forgejo_api.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo::fakes {
namespace {

std::optional<std::int64_t> number(const std::string& text) {
  // Eighteen digits always fit in 64 bits (the largest value has nineteen), so stoll cannot throw.
  // Signs, spaces and empty text are refused here; leading zeros pass, so "007" is 7.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(text);
}

HttpResponse json_answer(int status, const Json& value) {
  return HttpResponse::json(status, encode(value));
}

HttpResponse api_error(int status, std::string message, const std::string& host) {
  return json_answer(status, Json{{"errors", Json::array()},
                                  {"message", std::move(message)},
                                  {"url", "https://" + host + "/api/swagger"}});
}

Json user_json(const std::string& login) {
  // The hash gives a login the same id, from 1 to 1000, in every answer of one run. Two logins can
  // share an id, so tests should tell users apart by login.
  return Json{{"id", 1 + static_cast<int>(std::hash<std::string>{}(login) % 1000)},
              {"login", login},
              {"login_name", ""},
              {"full_name", ""},
              {"email", login + "@example.invalid"},
              {"avatar_url", ""},
              {"html_url", ""},
              {"is_admin", false},
              {"username", login}};
}

}  // namespace

ForgejoApi::ForgejoApi(const TestCa& ca) {
  if (!ca.error().empty()) {
    error_ = ca.error();
    return;
  }
  server_.handle_prefix("/", [this](const HttpRequest& request) { return serve(request); });
  // Listening comes before the TLS front because the front needs the port. On failure here or with
  // the CA, the front is never made and host() stays empty, so a test has to look at error()
  // first.
  if (auto listening = server_.listen(); !listening) {
    error_ = listening.error().message();
    return;
  }
  // The TLS front exists before the server's threads do: handlers read it.
  front_ = std::make_unique<TlsFront>(ca.cert_file(), ca.key_file(), server_.port());
  if (!front_->error().empty()) error_ = front_->error();
  server_.serve();
}

ForgejoApi::~ForgejoApi() {
  {
    // The flag is set under the lock so that a request about to wait for it cannot miss the
    // wake-up. Hanging requests must be released before the server is stopped, since each one
    // holds a connection thread that nothing else would wake.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  front_.reset();
  server_.stop();
}

void ForgejoApi::add_issue(const std::string& repo, StandInIssue issue) {
  std::lock_guard lock(mu_);
  const auto number = issue.number;
  // Adding the same repository and number again replaces the issue, along with any comments posted
  // to it.
  issues_[{repo, number}] = std::move(issue);
}

void ForgejoApi::set_workflows(const std::string& repo, std::vector<std::string> file_names) {
  std::lock_guard lock(mu_);
  // Replaces the earlier list. An empty list still counts as a directory: the contents call then
  // answers 200 with an empty array, not 404.
  workflows_[repo] = std::move(file_names);
}

void ForgejoApi::answer(const std::string& method, const std::string& path, CannedAnswer canned) {
  std::lock_guard lock(mu_);
  // A second call for the same method and path replaces the first; an answer is not used up by
  // being served.
  canned_[{method, path}] = std::move(canned);
}

void ForgejoApi::route(const std::string& prefix, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.emplace_back(prefix, std::move(handler));
  // Longest prefix first, so "/api/v1/repos/" is asked before "/api/". The sort is stable:
  // handlers with equally long prefixes keep the order in which they were added.
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::vector<StandInComment> ForgejoApi::comments(const std::string& repo, std::int64_t issue) const {
  std::lock_guard lock(mu_);
  auto found = issues_.find({repo, issue});
  return found == issues_.end() ? std::vector<StandInComment>{} : found->second.comments;
}

std::vector<std::string> ForgejoApi::dispatches() const {
  std::lock_guard lock(mu_);
  return dispatches_;
}

HttpResponse ForgejoApi::serve(const HttpRequest& request) {
  std::vector<Handler> handlers;
  {
    std::unique_lock lock(mu_);
    if (auto canned = canned_.find({request.method, request.path}); canned != canned_.end()) {
      const CannedAnswer answer = canned->second;
      if (answer.hang) {
        // Waiting releases the mutex, so other requests and the test's own calls go on meanwhile.
        // The predicate covers a request that arrives when stopping has already begun.
        stopped_.wait(lock, [this] { return stopping_; });
        return HttpResponse::text(503, "stopping");
      }
      Headers headers;
      // An empty content_type sends no Content-Type from this field; the extra headers follow in
      // the order given.
      if (!answer.content_type.empty()) headers.emplace_back("Content-Type", answer.content_type);
      headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
      return HttpResponse{answer.status, std::move(headers), answer.body};
    }
    // Matching handlers are copied under the lock and run after it is released. A handler may then
    // call add_issue() or comments(), which take the same mutex and would deadlock otherwise.
    for (const auto& [prefix, handler] : routes_) {
      if (request.path.starts_with(prefix)) handlers.push_back(handler);
    }
  }
  for (const auto& handler : handlers) {
    if (auto answer = handler(request)) return *answer;
  }
  const auto segments = path_segments(request.path);
  if (segments.size() < 2 || segments[0] != "api" || segments[1] != "v1") {
    return HttpResponse::text(404, "404 page not found");
  }
  const auto auth = header_value(request.headers, "Authorization").value_or("");
  // Only the scheme is looked at: any token or Basic value passes, so a test of refused
  // credentials needs a canned answer or a handler.
  if (!auth.starts_with("token ") && !auth.starts_with("Basic ")) {
    return api_error(401, "token is required", host());
  }
  // Held through the whole built-in operation, because builtin() keeps references into the maps
  // and appends to them. host() takes no lock, so it can be called inside.
  std::lock_guard lock(mu_);
  if (auto answer = builtin(request, segments)) return *answer;
  return api_error(404, "The target couldn't be found.", host());
}

std::optional<HttpResponse> ForgejoApi::builtin(const HttpRequest& request,
                                                const std::vector<std::string>& s) {
  // s: "api", "v1", "repos", owner, name, ...
  if (s.size() < 6 || s[2] != "repos") return std::nullopt;
  const std::string repo = s[3] + "/" + s[4];
  const std::string web = "https://" + host() + "/" + repo;
  const std::string& method = request.method;

  if (s[5] == "issues" && s.size() >= 7) {
    // An index that is not a plain number ends in serve()'s general 404, while a valid number
    // without an issue gets the more specific message below.
    auto index = number(s[6]);
    if (!index) return std::nullopt;
    auto found = issues_.find({repo, *index});
    if (found == issues_.end()) return api_error(404, "issue does not exist [id: 0, repo_id: 1, index: " + s[6] + "]", host());
    // A reference, not a copy, so that a posted comment lands in the stored issue.
    StandInIssue& issue = found->second;
    const std::string issue_web = web + "/issues/" + s[6];
    auto comment_json = [&](const StandInComment& c) {
      return Json{{"id", c.id},
                  {"html_url", issue_web + "#issuecomment-" + std::to_string(c.id)},
                  {"pull_request_url", ""},
                  {"issue_url", issue_web},
                  {"user", user_json(c.login)},
                  {"original_author", ""},
                  {"original_author_id", 0},
                  {"body", c.body},
                  {"assets", Json::array()},
                  {"created_at", c.created_at},
                  {"updated_at", c.created_at}};
    };
    if (s.size() == 7 && method == "GET") {
      // The id differs from the number: issue 7 has id 10007. `comments` is a count here; the
      // texts come from the comments operation.
      return json_answer(200, Json{{"id", 10000 + issue.number},
                                   {"url", "https://" + host() + "/api/v1/repos/" + repo + "/issues/" + s[6]},
                                   {"html_url", issue_web},
                                   {"number", issue.number},
                                   {"user", user_json(issue.login)},
                                   {"original_author", ""},
                                   {"original_author_id", 0},
                                   {"title", issue.title},
                                   {"body", issue.body},
                                   {"ref", ""},
                                   {"assets", Json::array()},
                                   {"labels", Json::array()},
                                   {"milestone", nullptr},
                                   {"assignee", nullptr},
                                   {"assignees", nullptr},
                                   {"state", issue.state},
                                   {"is_locked", false},
                                   {"comments", issue.comments.size()},
                                   {"created_at", issue.created_at},
                                   {"updated_at", issue.created_at},
                                   {"closed_at", nullptr},
                                   {"due_date", nullptr},
                                   {"pull_request", nullptr},
                                   {"repository", Json{{"id", 1}, {"name", s[4]}, {"owner", s[3]}, {"full_name", repo}}},
                                   {"pin_order", 0}});
    }
    if (s.size() == 8 && s[7] == "comments" && method == "GET") {
      // The limit can only shorten the list: of five comments, limit=2 gives the first two and
      // limit=50 all five. A value that is not a plain number is ignored.
      std::size_t limit = issue.comments.size();
      if (auto asked = query_param(request.query, "limit")) {
        if (auto n = number(*asked)) limit = std::min<std::size_t>(limit, static_cast<std::size_t>(*n));
      }
      Json list = Json::array();
      for (std::size_t i = 0; i < limit; ++i) list.push_back(comment_json(issue.comments[i]));
      return json_answer(200, list);
    }
    if (s.size() == 8 && s[7] == "comments" && method == "POST") {
      auto body = decode(request.body);
      // The order matters: each test makes the next one valid, as indexing a JSON value that is
      // not an object by key would throw.
      if (!body || !body->is_object() || !body->contains("body") || !(*body)["body"].is_string()) {
        return api_error(422, "[Body]: Required", host());
      }
      // Ids start at 1000 and rise across all issues and repositories. Author and time are fixed
      // whatever credentials were sent, so answers are predictable.
      StandInComment comment{next_comment_id_++, (*body)["body"].get<std::string>(), "tolvo-bot",
                             "2026-12-15T20:00:00Z"};
      issue.comments.push_back(comment);
      return json_answer(201, comment_json(comment));
    }
    return std::nullopt;
  }

  if (s.size() == 8 && s[5] == "contents" && s[6] == ".forgejo" && s[7] == "workflows" &&
      method == "GET") {
    auto found = workflows_.find(repo);
    if (found == workflows_.end()) return api_error(404, "GetContentsOrList", host());
    Json list = Json::array();
    for (const auto& name : found->second) {
      const std::string path = ".forgejo/workflows/" + name;
      // Only the name, the path and the URLs vary; both hashes and the size are the same for every
      // file.
      list.push_back(Json{{"name", name},
                          {"path", path},
                          {"sha", "0123456789abcdef0123456789abcdef01234567"},
                          {"last_commit_sha", "89abcdef0123456789abcdef0123456789abcdef"},
                          {"type", "file"},
                          {"size", 512},
                          {"encoding", nullptr},
                          {"content", nullptr},
                          {"target", nullptr},
                          {"url", "https://" + host() + "/api/v1/repos/" + repo + "/contents/" + path},
                          {"html_url", web + "/src/branch/main/" + path},
                          {"git_url", nullptr},
                          {"download_url", web + "/raw/branch/main/" + path},
                          {"submodule_git_url", nullptr}});
    }
    return json_answer(200, list);
  }

  if (s.size() == 9 && s[5] == "actions" && s[6] == "workflows" && s[8] == "dispatches" &&
      method == "POST") {
    auto body = decode(request.body);
    // The body is checked before the workflow, so a request wrong in both ways gets 422, not 404.
    if (!body || !body->is_object() || !body->contains("ref") || !(*body)["ref"].is_string()) {
      return api_error(422, "[Ref]: Required", host());
    }
    auto found = workflows_.find(repo);
    // The file name must equal one given to set_workflows(). A success is recorded as, for
    // example, "ci.yml@main" and answered with no body.
    if (found == workflows_.end() ||
        std::find(found->second.begin(), found->second.end(), s[7]) == found->second.end()) {
      return api_error(404, "workflow \"" + s[7] + "\" not found", host());
    }
    dispatches_.push_back(s[7] + "@" + (*body)["ref"].get<std::string>());
    return HttpResponse{204, {}, ""};
  }
  return std::nullopt;
}

}  // namespace tolvo::fakes
