// A stand-in Sourcebot server on 127.0.0.1 (plain HTTP; put a TLS front
// before it): GET /api/repos and POST /api/search with a Bearer token, set
// answers, and a record of every request.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

class FakeSourcebot {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  explicit FakeSourcebot(std::string token = "sourcebot-token");
  ~FakeSourcebot();
  FakeSourcebot(const FakeSourcebot&) = delete;
  FakeSourcebot& operator=(const FakeSourcebot&) = delete;

  Result<void> start();
  std::uint16_t port() const { return server_.port(); }

  // What the two endpoints answer to an authorised request.
  void answer_repos(int status, std::string body);
  void answer_search(int status, std::string body);

  std::vector<Request> requests() const;

 private:
  HttpResponse serve(const HttpRequest& request, const char* method, const HttpResponse& answer);

  const std::string token_;
  HttpServer server_;
  std::thread serving_;
  mutable std::mutex mu_;
  HttpResponse repos_ = HttpResponse::json(200, "[]");
  HttpResponse search_ = HttpResponse::json(200, R"({"files":[],"stats":{"totalMatchCount":0,"fileCount":0}})");
  std::vector<Request> requests_;
};

}  // namespace tolvo::fakes
