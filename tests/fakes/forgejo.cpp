/*
 * Answers a small part of Forgejo's HTTP API from tables in memory and records what clients ask.
 * Each request under /api/v1/ enters through serve, which sends permission checks and comment
 * calls to their own handlers and answers user, issue and pull request reads itself. A test fills
 * the tables and reads the records through the public methods while connection threads serve
 * requests, so mu_ guards all of that state; the repository list is fixed before the server starts
 * and is read without it. Comments live twice: the record of each accepted POST attempt, and the
 * held comments that later reads list.
 */
#include "fakes/forgejo.hpp"

#include <chrono>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo::fakes {
namespace {

// The segments of a raw path with their %XX escapes decoded, so that "o%2Fr"
// stays one segment.
std::vector<std::string> decoded_segments(std::string_view path) {
  // Splitting has to come before decoding, or an escaped slash would become a separator. A leading
  // slash yields an empty first segment, so in "/api/v1/repos/o/r" the owner is segment 4 and the
  // name segment 5.
  std::vector<std::string> out;
  for (const auto& raw : split(path, "/")) out.push_back(percent_decode(raw));
  return out;
}

HttpResponse json_answer(int status, const OrderedJson& body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

HttpResponse not_found() {
  return json_answer(404, {{"errors", OrderedJson::array()},
                           {"message", "The target couldn't be found."},
                           {"url", "/api/swagger"}});
}

// The forge writes its times to the second.
Timestamp to_second(Timestamp at) {
  // Rounds down, so 10:20:30.9 becomes 10:20:30; an unset time stays unset.
  if (at.at) at.at = std::chrono::floor<std::chrono::seconds>(*at.at);
  return at;
}

OrderedJson forge_time(const std::optional<Timestamp>& at) {
  // A missing or zero time becomes JSON null, which is how an open pull request shows its
  // closed_at.
  if (!at || at->is_zero()) return nullptr;
  return format_rfc3339(*at);
}

// The id is the same for every login, so only the login tells two accounts apart in the answers.
OrderedJson user_json(const std::string& login) {
  return {{"id", 7},
          {"login", login},
          {"login_name", ""},
          {"full_name", ""},
          {"email", login + "@noreply.example.invalid"},
          {"avatar_url", ""},
          {"is_admin", false}};
}

std::string token_of(const HttpRequest& request) {
  const auto auth = header_value(request.headers, "Authorization").value_or("");
  // The prefix is matched exactly, with its space (six characters). A missing header or another
  // scheme such as "Bearer x" gives an empty token, which the callers answer with 401.
  return auth.starts_with("token ") ? auth.substr(6) : "";
}

}  // namespace

FakeForgejo::FakeForgejo(std::vector<std::string> repos, std::int64_t max_issue) : max_issue_(max_issue) {
  for (auto& repo : repos) {
    // The raw name is cut at its slash before the halves are decoded, for the same reason as in
    // decoded_segments. The pair keeps both spellings: the raw one goes into recorded comments,
    // the decoded one is matched against requests and keys the held comments.
    const auto slash = repo.find('/');
    std::string decoded = percent_decode(repo.substr(0, slash));
    if (slash != std::string::npos) decoded += "/" + percent_decode(repo.substr(slash + 1));
    repos_.emplace_back(std::move(repo), std::move(decoded));
  }
  // The handler is registered, and repos_ complete, before the server starts, since requests may
  // arrive from then on.
  server_.handle_prefix("/api/v1/", [this](const HttpRequest& r) { return serve(r); });
  if (auto started = server_.start(); !started) std::abort();
}

FakeForgejo::~FakeForgejo() {
  {
    // The flag is set under mu_ so that a handler between testing it and going to sleep can't miss
    // the wakeup. Handlers held by a hanging answer wait for this flag alone, so they have to be
    // released before the server is stopped.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
}

std::string FakeForgejo::url() const { return server_.url(); }

std::vector<RecordedComment> FakeForgejo::comments(std::size_t first) const {
  std::lock_guard lock(mu_);
  // A start at or past the end gives an empty list, so a poller can pass the count it has already
  // seen: with 5 comments recorded, first = 3 returns the last two and first = 5 none.
  if (first >= comments_.size()) return {};
  return {comments_.begin() + static_cast<std::ptrdiff_t>(first), comments_.end()};
}

void FakeForgejo::answer_with(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  answer_ = std::move(body);
}

void FakeForgejo::set_permission(const std::string& repo, const std::string& user,
                                 PermissionAnswer answer) {
  std::lock_guard lock(mu_);
  permissions_[{repo, user}] = std::move(answer);
}

void FakeForgejo::set_default_permission(PermissionAnswer answer) {
  std::lock_guard lock(mu_);
  default_permission_ = std::move(answer);
}

std::vector<RecordedPermissionCheck> FakeForgejo::permission_checks() const {
  std::lock_guard lock(mu_);
  return permission_checks_;
}

void FakeForgejo::set_account(const std::string& token, const std::string& login, bool admin) {
  std::lock_guard lock(mu_);
  accounts_[token] = Account{login, admin};
}

// Takes no lock itself, because its callers already hold mu_ and locking it twice would deadlock.
// A token without an account gets the default login and no admin right.
FakeForgejo::Account FakeForgejo::account_of(const std::string& token) const {
  if (auto found = accounts_.find(token); found != accounts_.end()) return found->second;
  return Account{default_login, false};
}

std::int64_t FakeForgejo::add_comment(const std::string& repo, std::int64_t issue,
                                      const std::string& login, const std::string& body,
                                      std::optional<Timestamp> at) {
  std::string canonical = repo;
  for (const auto& [raw, decoded] : repos_)
    if (equal_fold(decoded, repo)) canonical = decoded;
  std::lock_guard lock(mu_);
  // The counter is shared with comments posted through the API, so ids are unique across all
  // issues and rise in order of arrival; the first is 5001.
  const std::int64_t id = ++next_comment_id_;
  held_[{canonical, issue}].push_back(HeldComment{id, login, body, to_second(at.value_or(Timestamp::now()))});
  return id;
}

std::vector<HeldComment> FakeForgejo::held_comments(const std::string& repo, std::int64_t issue) const {
  std::lock_guard lock(mu_);
  auto found = held_.find({repo, issue});
  return found == held_.end() ? std::vector<HeldComment>{} : found->second;
}

void FakeForgejo::set_pull_request(const std::string& repo, std::int64_t number,
                                   std::optional<Timestamp> closed_at) {
  std::lock_guard lock(mu_);
  // Setting a number again replaces its state, so a test can close a pull request and reopen it
  // with nullopt.
  pulls_[{repo, number}] = Pull{closed_at ? std::optional(to_second(*closed_at)) : std::nullopt};
}

void FakeForgejo::fail_reads(int status, bool hang) {
  std::lock_guard lock(mu_);
  read_failure_ = status;
  reads_hang_ = hang;
}

std::vector<RecordedRead> FakeForgejo::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

// The API: repos/{owner}/{name}/issues/{n}/comments (GET, POST),
// repos/{owner}/{name}/issues/{n}, repos/{owner}/{name}/pulls/{n},
// repos/{owner}/{name}/collaborators/{user}/permission and user.
HttpResponse FakeForgejo::serve(const HttpRequest& request) {
  const auto segments = decoded_segments(request.path);  // "", api, v1, ...
  const std::string token = token_of(request);
  const bool repo_call = segments.size() >= 6 && segments[3] == "repos";
  // Permission checks leave before the read handling below, so they don't appear in reads() and
  // fail_reads doesn't affect them. They also skip the lookup in repos_.
  if (repo_call && segments.size() == 9 && segments[6] == "collaborators" && segments[8] == "permission")
    return permission(request, segments, token);
  if (request.method == "GET") {
    std::unique_lock lock(mu_);
    // Recorded before any check, so reads that are then refused, failed or left hanging still show
    // up in reads().
    reads_.push_back(RecordedRead{request.path, request.query, token});
    if (reads_hang_) {
      // The wait gives up mu_ while it sleeps, so other requests and the test's own calls go on
      // meanwhile.
      stopping_cv_.wait(lock, [&] { return stopping_; });
      return HttpResponse::text(503, "stopping");
    }
    if (read_failure_ != 0)
      return json_answer(read_failure_, {{"message", "internal error"}, {"url", "/api/swagger"}});
  }
  if (token.empty()) return json_answer(401, {{"message", "token is required"}, {"url", "/api/swagger"}});
  if (segments.size() == 4 && segments[3] == "user") {
    if (request.method != "GET") return HttpResponse::text(405, "method not allowed");
    std::lock_guard lock(mu_);
    return json_answer(200, user_json(account_of(token).login));
  }
  if (!repo_call) return HttpResponse::text(404, "404 page not found");

  const std::string asked = segments[4] + "/" + segments[5];
  const std::pair<std::string, std::string>* repo = nullptr;
  for (const auto& known : repos_)
    if (equal_fold(known.second, asked)) repo = &known;
  if (!repo) return not_found();
  if (segments.size() < 8 || (segments[6] != "issues" && segments[6] != "pulls"))
    return HttpResponse::text(404, "404 page not found");
  // Stays -1 unless the whole segment is a number: "12abc" stops after 2 of 5 characters, while
  // "abc" or a value too large for the type throws. All of these end in the 404 below.
  std::int64_t number = -1;
  try {
    std::size_t used = 0;
    number = std::stoll(segments[7], &used);
    if (used != segments[7].size()) number = -1;
  } catch (const std::exception&) {
  }
  if (number < 0 || number > max_issue_) return not_found();

  // Called before mu_ is taken further down, because comments_call locks it itself.
  if (segments.size() == 9 && segments[6] == "issues" && segments[8] == "comments")
    return comments_call(request, repo->first, repo->second, number, token);
  if (segments.size() != 8) return HttpResponse::text(404, "404 page not found");
  if (request.method != "GET") return HttpResponse::text(405, "method not allowed");
  const auto slash = repo->second.find('/');
  const OrderedJson repository = {{"id", 1},
                                  {"name", repo->second.substr(slash + 1)},
                                  {"owner", repo->second.substr(0, slash)},
                                  {"full_name", repo->second}};
  std::lock_guard lock(mu_);
  if (segments[6] == "pulls") {
    // set_pull_request stores the repository as the test spelled it, so the entries are compared
    // one by one without regard to case instead of by key.
    auto pull = pulls_.end();
    for (auto it = pulls_.begin(); it != pulls_.end(); ++it)
      if (it->first.second == number && equal_fold(it->first.first, repo->second)) pull = it;
    if (pull == pulls_.end()) return not_found();
    const auto& closed_at = pull->second.closed_at;
    return json_answer(200, {{"id", number},
                             {"number", number},
                             {"user", user_json("alice")},
                             {"title", "Pull request " + std::to_string(number)},
                             {"body", ""},
                             {"state", closed_at ? "closed" : "open"},
                             {"merged", false},
                             {"merged_at", nullptr},
                             {"created_at", "2026-12-15T10:20:30Z"},
                             {"updated_at", "2026-12-15T10:20:30Z"},
                             {"closed_at", forge_time(closed_at)},
                             {"base", {{"repo", repository}}}});
  }
  // Any number in range is an open issue without having been set up first.
  return json_answer(200, {{"id", number},
                           {"number", number},
                           {"user", user_json("alice")},
                           {"original_author", ""},
                           {"original_author_id", 0},
                           {"title", "Issue " + std::to_string(number)},
                           {"body", ""},
                           {"state", "open"},
                           {"created_at", "2026-12-15T10:20:30Z"},
                           {"updated_at", "2026-12-15T10:20:30Z"},
                           {"closed_at", nullptr},
                           {"pull_request", nullptr},
                           {"repository", repository}});
}

HttpResponse FakeForgejo::comments_call(const HttpRequest& request, const std::string& raw_repo,
                                        const std::string& repo, std::int64_t issue,
                                        const std::string& token) {
  if (request.method == "GET") {
    Timestamp since;
    if (auto text = query_param(request.query, "since")) {
      auto parsed = parse_rfc3339(*text);
      if (!parsed) return json_answer(422, {{"message", "invalid since"}, {"url", "/api/swagger"}});
      since = *parsed;
    }
    OrderedJson list = OrderedJson::array();
    std::lock_guard lock(mu_);
    if (auto held = held_.find({repo, issue}); held != held_.end()) {
      for (const auto& c : held->second) {
        // A comment written exactly at `since` is listed. Held times are whole seconds, so one
        // written at 10:20:30.9 counts as 10:20:30: since 10:20:30 includes it, since 10:20:31
        // doesn't.
        if (c.created_at.at < since.at) continue;
        list.push_back({{"id", c.id},
                        {"html_url", ""},
                        {"pull_request_url", ""},
                        {"issue_url", ""},
                        {"user", user_json(c.login)},
                        {"original_author", ""},
                        {"original_author_id", 0},
                        {"body", c.body},
                        {"assets", OrderedJson::array()},
                        {"created_at", format_rfc3339(c.created_at)},
                        {"updated_at", format_rfc3339(c.created_at)}});
      }
    }
    return json_answer(200, list);
  }
  if (request.method != "POST") return HttpResponse::text(405, "method not allowed");
  RecordedComment comment;
  comment.path = request.path;
  comment.repo = raw_repo;
  comment.issue = issue;
  comment.token = token;
  comment.content_type = header_value(request.headers, "Content-Type").value_or("");
  // A request that isn't a JSON object with a string "body" is still recorded, with an empty body.
  if (auto value = decode(request.body); value && value->is_object() && value->contains("body") &&
                                         (*value)["body"].is_string())
    comment.body = (*value)["body"].get<std::string>();
  std::unique_lock lock(mu_);
  Account author = account_of(token);
  if (auto sudo = header_value(request.headers, "Sudo"); sudo && !sudo->empty()) {
    // Returns before anything is stored, so a refused Sudo post leaves no trace in comments() or
    // held_comments(). For an admin only the held author changes; the record keeps the token that
    // was sent.
    if (!author.admin) return json_answer(403, {{"message", "Only administrators allowed to sudo."}});
    author.login = *sudo;
  }
  // Copied first because the next line moves the comment away, and the held comment needs the text
  // too.
  const std::string body = comment.body;
  comments_.push_back(std::move(comment));
  const int status = status_;
  const std::string answer = answer_;
  // A post answered with an error counts as an attempt but creates nothing. After answer_with(500,
  // ...), comments() grows with each post while later reads of the issue list no new comment.
  if (status < 300) {
    held_[{repo, issue}].push_back(HeldComment{++next_comment_id_, author.login, body,
                                               to_second(Timestamp::now())});
  }
  return HttpResponse{status, {{"Content-Type", "application/json"}}, answer};
}

// GET /api/v1/repos/{owner}/{repo}/collaborators/{collaborator}/permission,
// answered in the shapes of Forgejo's API.
HttpResponse FakeForgejo::permission(const HttpRequest& request, const std::vector<std::string>& segments,
                                     const std::string& token) {
  if (request.method != "GET") return HttpResponse::text(405, "method not allowed");
  RecordedPermissionCheck check;
  check.path = request.path;
  check.repo = segments[4] + "/" + segments[5];
  check.user = segments[7];
  check.token = token;

  std::unique_lock lock(mu_);
  // Recorded ahead of the token check and the hang, so a test can see that a check arrived even
  // when it gets no useful answer.
  permission_checks_.push_back(check);
  PermissionAnswer answer = default_permission_;
  // An entry for this repository and user wins over the default answer.
  if (auto found = permissions_.find({check.repo, check.user}); found != permissions_.end()) {
    answer = found->second;
  }
  if (answer.hang) {
    stopping_cv_.wait(lock, [&] { return stopping_; });
    return HttpResponse::text(503, "stopping");
  }
  // `answer` and `check` are local copies, so the rest needs no lock.
  lock.unlock();
  if (check.token.empty()) {
    return json_answer(401, {{"message", "token is required"}, {"url", "/api/swagger"}});
  }
  if (answer.status == 404) return not_found();
  if (answer.status != 200) {
    return json_answer(answer.status, {{"message", "internal error"}, {"url", "/api/swagger"}});
  }
  return json_answer(200, {{"permission", answer.permission},
                           {"role_name", answer.permission},
                           {"user", user_json(check.user)}});
}

}  // namespace tolvo::fakes
