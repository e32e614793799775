// A Forgejo stand-in on 127.0.0.1 that records every comment with the token
// that posted it, and answers who may write to a repository from a table.
//
// It holds what the dispatcher asks the forge about, in the shapes of
// Forgejo's API: the comments of each issue with their authors and times
// (posted through the API or put in by a test), the issues, the pull
// requests a test closed, and the account each token belongs to. Repository
// names in paths match without regard to case, as Forgejo's do; answers give
// the spelling the stand-in was made with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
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

// A comment as the stand-in holds it.
struct HeldComment {
  std::int64_t id = 0;
  std::string login;
  std::string body;
  Timestamp created_at;
};

// A GET of the comments, issue, pull request or user endpoints.
struct RecordedRead {
  std::string path;  // as requested, escapes kept
  std::string query;
  std::string token;
};

class FakeForgejo {
 public:
  // The account of tokens that were not given one with set_account.
  static constexpr const char* default_login = "tolvo-bot";

  // Serves the issues 0 to max_issue of every repository in `repos` (written
  // as it appears in the URL path).
  explicit FakeForgejo(std::vector<std::string> repos, std::int64_t max_issue = 64);
  ~FakeForgejo();

  std::string url() const;
  // The comments posted through the API, in order; from the `first`th on.
  std::vector<RecordedComment> comments(std::size_t first = 0) const;
  // Answers every later comment with this status and body (201 by default).
  void answer_with(int status, std::string body);

  // The permission of `user` on `repo` (owner/name, decoded). Users not in
  // the table get the default answer: 404, as Forgejo answers for a user it
  // does not know.
  void set_permission(const std::string& repo, const std::string& user, PermissionAnswer answer);
  void set_default_permission(PermissionAnswer answer);
  std::vector<RecordedPermissionCheck> permission_checks() const;

  // The account `token` belongs to. An admin's token may post as another
  // user with a "Sudo" header.
  void set_account(const std::string& token, const std::string& login, bool admin = false);
  // A comment by `login` on the issue, written now (or at `at`, which the
  // forge's answers give to the second); its id.
  std::int64_t add_comment(const std::string& repo, std::int64_t issue, const std::string& login,
                           const std::string& body, std::optional<Timestamp> at = std::nullopt);
  std::vector<HeldComment> held_comments(const std::string& repo, std::int64_t issue) const;
  // Makes the number a pull request, open or closed at `closed_at`.
  void set_pull_request(const std::string& repo, std::int64_t number,
                        std::optional<Timestamp> closed_at);
  // Answers every later read of comments, issues, pull requests and the user
  // with this status (0: as usual), or never.
  void fail_reads(int status, bool hang = false);
  std::vector<RecordedRead> reads() const;

 private:
  struct Pull {
    std::optional<Timestamp> closed_at;
  };
  struct Account {
    std::string login;
    bool admin = false;
  };
  HttpResponse serve(const HttpRequest& request);
  HttpResponse comments_call(const HttpRequest& request, const std::string& raw_repo,
                             const std::string& repo, std::int64_t issue, const std::string& token);
  HttpResponse permission(const HttpRequest& request, const std::vector<std::string>& segments,
                          const std::string& token);
  Account account_of(const std::string& token) const;  // under mu_

  std::vector<std::pair<std::string, std::string>> repos_;  // (as in paths, decoded)
  std::int64_t max_issue_;
  mutable std::mutex mu_;
  std::vector<RecordedComment> comments_;
  int status_ = 201;
  std::string answer_ = "{}";
  std::map<std::pair<std::string, std::string>, PermissionAnswer> permissions_;
  PermissionAnswer default_permission_ = PermissionAnswer::error(404);
  std::vector<RecordedPermissionCheck> permission_checks_;
  std::map<std::string, Account> accounts_;
  std::map<std::pair<std::string, std::int64_t>, std::vector<HeldComment>> held_;  // (decoded repo, issue)
  std::map<std::pair<std::string, std::int64_t>, Pull> pulls_;
  std::int64_t next_comment_id_ = 5000;
  int read_failure_ = 0;
  bool reads_hang_ = false;
  std::vector<RecordedRead> reads_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  RecordingServer server_;  // last: its connection threads end before the state they use
};

}  // namespace tolvo::fakes
