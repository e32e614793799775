#include "fakes/forgejo.hpp"

#include "base/json.hpp"

namespace tolvo::fakes {

FakeForgejo::FakeForgejo(std::vector<std::string> repos, std::int64_t max_issue) {
  for (const auto& repo : repos) {
    for (std::int64_t issue = 0; issue <= max_issue; ++issue) {
      server_.handle("/api/v1/repos/" + repo + "/issues/" + std::to_string(issue) + "/comments",
                     [this, repo, issue](const HttpRequest& r) { return record(r, repo, issue); });
    }
  }
  if (auto listening = server_.listen("127.0.0.1", 0); !listening) std::abort();
  thread_ = std::thread([this] { (void)server_.serve(); });
}

FakeForgejo::~FakeForgejo() {
  server_.close();
  thread_.join();
}

std::string FakeForgejo::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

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

}  // namespace tolvo::fakes
