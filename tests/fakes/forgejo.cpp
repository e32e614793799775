#include "fakes/forgejo.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo::fakes {
namespace {

// The segments of a raw path with their %XX escapes decoded, so that "o%2Fr"
// stays one segment; the first is the empty one before the leading "/".
std::vector<std::string> decoded_segments(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& raw : split(path, "/")) out.push_back(percent_decode(raw));
  return out;
}

HttpResponse json_answer(int status, const OrderedJson& body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace

FakeForgejo::FakeForgejo(std::vector<std::string> repos, std::int64_t max_issue) {
  for (const auto& repo : repos) {
    for (std::int64_t issue = 0; issue <= max_issue; ++issue) {
      server_.handle("/api/v1/repos/" + repo + "/issues/" + std::to_string(issue) + "/comments",
                     [this, repo, issue](const HttpRequest& r) { return record(r, repo, issue); });
    }
  }
  server_.handle_prefix("/api/v1/repos/", [this](const HttpRequest& r) { return permission(r); });
  if (auto started = server_.start(); !started) std::abort();
}

FakeForgejo::~FakeForgejo() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
}

std::string FakeForgejo::url() const { return server_.url(); }

std::vector<RecordedComment> FakeForgejo::comments() const {
  std::lock_guard lock(mu_);
  return comments_;
}

void FakeForgejo::answer_with(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  answer_ = std::move(body);
}

HttpResponse FakeForgejo::record(const HttpRequest& request, std::string repo, std::int64_t issue) {
  if (request.method != "POST") return HttpResponse::text(405, "method not allowed");
  RecordedComment comment;
  comment.path = request.path;
  comment.repo = std::move(repo);
  comment.issue = issue;
  const auto auth = header_value(request.headers, "Authorization").value_or("");
  comment.token = auth.starts_with("token ") ? auth.substr(6) : "";
  comment.content_type = header_value(request.headers, "Content-Type").value_or("");
  if (auto value = decode(request.body); value && value->is_object() && value->contains("body") &&
                                         (*value)["body"].is_string())
    comment.body = (*value)["body"].get<std::string>();
  std::lock_guard lock(mu_);
  comments_.push_back(std::move(comment));
  return HttpResponse{status_, {{"Content-Type", "application/json"}}, answer_};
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

// GET /api/v1/repos/{owner}/{repo}/collaborators/{collaborator}/permission,
// answered in the shapes of Forgejo's API.
HttpResponse FakeForgejo::permission(const HttpRequest& request) {
  const auto segments = decoded_segments(request.path);
  // "", api, v1, repos, owner, name, collaborators, user, permission
  if (segments.size() != 9 || segments[6] != "collaborators" || segments[8] != "permission") {
    return HttpResponse::text(404, "404 page not found");
  }
  if (request.method != "GET") return HttpResponse::text(405, "method not allowed");
  RecordedPermissionCheck check;
  check.path = request.path;
  check.repo = segments[4] + "/" + segments[5];
  check.user = segments[7];
  const auto auth = header_value(request.headers, "Authorization").value_or("");
  check.token = auth.starts_with("token ") ? auth.substr(6) : "";

  std::unique_lock lock(mu_);
  permission_checks_.push_back(check);
  PermissionAnswer answer = default_permission_;
  if (auto found = permissions_.find({check.repo, check.user}); found != permissions_.end()) {
    answer = found->second;
  }
  if (answer.hang) {
    stopping_cv_.wait(lock, [&] { return stopping_; });
    return HttpResponse::text(503, "stopping");
  }
  lock.unlock();
  if (check.token.empty()) {
    return json_answer(401, {{"message", "token is required"}, {"url", "/api/swagger"}});
  }
  if (answer.status == 404) {
    return json_answer(404, {{"errors", OrderedJson::array()},
                             {"message", "The target couldn't be found."},
                             {"url", "/api/swagger"}});
  }
  if (answer.status != 200) {
    return json_answer(answer.status, {{"message", "internal error"}, {"url", "/api/swagger"}});
  }
  return json_answer(200, {{"permission", answer.permission},
                           {"role_name", answer.permission},
                           {"user",
                            {{"id", 7},
                             {"login", check.user},
                             {"login_name", ""},
                             {"full_name", ""},
                             {"email", check.user + "@noreply.example.invalid"},
                             {"avatar_url", ""},
                             {"is_admin", false}}}});
}

}  // namespace tolvo::fakes
