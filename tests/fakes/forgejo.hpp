// A Forgejo stand-in on 127.0.0.1 that records every comment with the token
// that posted it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.hpp"

namespace tolvo::fakes {

struct RecordedComment {
  std::string path;   // as requested, escapes kept
  std::string repo;   // owner/name as it appears in the path
  std::int64_t issue = 0;
  std::string token;  // from "Authorization: token X"
  std::string body;   // the "body" member
  std::string content_type;
};

class FakeForgejo {
 public:
  // Serves the comment endpoint of every repository in `repos` (written as it
  // appears in the URL path) for the issue numbers 0 to max_issue.
  explicit FakeForgejo(std::vector<std::string> repos, std::int64_t max_issue = 64);
  ~FakeForgejo();

  std::string url() const;
  std::vector<RecordedComment> comments() const;
  // Answers every later comment with this status and body (201 by default).
  void answer_with(int status, std::string body);

 private:
  HttpResponse record(const HttpRequest& request, std::string repo, std::int64_t issue);

  HttpServer server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedComment> comments_;
  int status_ = 201;
  std::string answer_ = "{}";
};

}  // namespace tolvo::fakes
