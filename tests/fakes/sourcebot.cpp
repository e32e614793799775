/*
 * Gives each of two endpoints a set answer, returned for the right method and Bearer token.
 * Handlers and setters share mu_, so a test may change an answer while the server runs.
 */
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

FakeSourcebot::~FakeSourcebot() { server_.stop(); }

void FakeSourcebot::answer_repos(int status, std::string body) {
  std::lock_guard lock(mu_);
  repos_ = HttpResponse::json(status, std::move(body));
}

void FakeSourcebot::answer_search(int status, std::string body) {
  std::lock_guard lock(mu_);
  search_ = HttpResponse::json(status, std::move(body));
}

// Called with mu_ held.
HttpResponse FakeSourcebot::serve(const HttpRequest& request, const char* method, const HttpResponse& answer) {
  // The method is checked before the token, so a GET to /api/search gets 405 even without one; 401
  // needs the right method and a wrong or absent token.
  if (request.method != method) return HttpResponse::text(405, "method not allowed");
  if (header_value(request.headers, "Authorization") != "Bearer " + token_) {
    return HttpResponse::json(401, R"({"statusCode":401,"errorCode":"NOT_AUTHENTICATED","message":"Not authenticated"})");
  }
  return answer;
}

}  // namespace tolvo::fakes
