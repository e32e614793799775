#include "fakes/sourcebot.hpp"

namespace tolvo::fakes {

FakeSourcebot::FakeSourcebot(std::string token) : token_(std::move(token)) {
  server_.handle("/api/repos", [this](const HttpRequest& r) {
    std::lock_guard lock(mu_);
    return serve(r, "GET", repos_);
  });
  server_.handle("/api/search", [this](const HttpRequest& r) {
    std::lock_guard lock(mu_);
    return serve(r, "POST", search_);
  });
}

FakeSourcebot::~FakeSourcebot() {
  if (serving_.joinable()) {
    server_.close();
    serving_.join();
  }
}

Result<void> FakeSourcebot::start() {
  auto listening = server_.listen("127.0.0.1", 0);
  if (!listening) return listening;
  serving_ = std::thread([this] { (void)server_.serve(); });
  return ok();
}

void FakeSourcebot::answer_repos(int status, std::string body) {
  std::lock_guard lock(mu_);
  repos_ = HttpResponse::json(status, std::move(body));
}

void FakeSourcebot::answer_search(int status, std::string body) {
  std::lock_guard lock(mu_);
  search_ = HttpResponse::json(status, std::move(body));
}

std::vector<FakeSourcebot::Request> FakeSourcebot::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Called with mu_ held.
HttpResponse FakeSourcebot::serve(const HttpRequest& request, const char* method, const HttpResponse& answer) {
  requests_.push_back({request.method, request.path, header_value(request.headers, "Authorization").value_or(""),
                       header_value(request.headers, "Content-Type").value_or(""), request.body});
  if (request.method != method) return HttpResponse::text(405, "method not allowed");
  if (requests_.back().authorization != "Bearer " + token_) {
    return HttpResponse::json(401, R"({"statusCode":401,"errorCode":"NOT_AUTHENTICATED","message":"Not authenticated"})");
  }
  return answer;
}

}  // namespace tolvo::fakes
