// A Forgejo stand-in on 127.0.0.1 that records every comment with the token
// that posted it, and answers who may write to a repository from a table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/recording_server.hpp"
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

// How the stand-in answers GET .../collaborators/{user}/permission.
struct PermissionAnswer {
  int status = 200;
  std::string permission;  // with 200: "write", "admin", "owner", "read", "none"
  bool hang = false;       // no answer until the stand-in stops

  static PermissionAnswer level(std::string permission) { return {200, std::move(permission), false}; }
  static PermissionAnswer error(int status) { return {status, "", false}; }
  static PermissionAnswer hanging() { return {0, "", true}; }
};

struct RecordedPermissionCheck {
  std::string path;   // as requested, escapes kept
  std::string repo;   // owner/name, decoded
  std::string user;   // decoded
  std::string token;  // from "Authorization: token X"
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

  // The permission of `user` on `repo` (owner/name, decoded). Users not in
  // the table get the default answer: 404, as Forgejo answers for a user it
  // does not know.
  void set_permission(const std::string& repo, const std::string& user, PermissionAnswer answer);
  void set_default_permission(PermissionAnswer answer);
  std::vector<RecordedPermissionCheck> permission_checks() const;

 private:
  HttpResponse record(const HttpRequest& request, std::string repo, std::int64_t issue);
  HttpResponse permission(const HttpRequest& request);

  mutable std::mutex mu_;
  std::vector<RecordedComment> comments_;
  int status_ = 201;
  std::string answer_ = "{}";
  std::map<std::pair<std::string, std::string>, PermissionAnswer> permissions_;
  PermissionAnswer default_permission_ = PermissionAnswer::error(404);
  std::vector<RecordedPermissionCheck> permission_checks_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  RecordingServer server_;  // last: its connection threads end before the state they use
};

}  // namespace tolvo::fakes
