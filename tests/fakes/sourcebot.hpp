// A stand-in Sourcebot server on 127.0.0.1 (plain HTTP; put a TLS front
// before it): GET /api/repos and POST /api/search with a Bearer token, set
// answers, and a record of every request.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fakes/recording_server.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

class FakeSourcebot {
 public:
  explicit FakeSourcebot(std::string token = "sourcebot-token");
  ~FakeSourcebot();
  FakeSourcebot(const FakeSourcebot&) = delete;
  FakeSourcebot& operator=(const FakeSourcebot&) = delete;

  Result<void> start() { return server_.start(); }
  std::uint16_t port() const { return server_.port(); }

  // What the two endpoints answer to an authorised request.
  void answer_repos(int status, std::string body);
  void answer_search(int status, std::string body);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  HttpResponse serve(const HttpRequest& request, const char* method, const HttpResponse& answer);

  const std::string token_;
  mutable std::mutex mu_;
  HttpResponse repos_ = HttpResponse::json(200, "[]");
  HttpResponse search_ = HttpResponse::json(200, R"({"files":[],"stats":{"totalMatchCount":0,"fileCount":0}})");
  RecordingServer server_;  // last: its connection threads end before the state they use
};

}  // namespace tolvo::fakes
