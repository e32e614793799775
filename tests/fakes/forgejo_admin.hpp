// A stand-in Forgejo for account administration on 127.0.0.1 (plain HTTP; put
// a TLS front before it): users with an admin flag and a password, access
// tokens with names unique per user (created with basic authentication as
// the user), collaborators, and a record of every request. Answers follow the
// shapes of the public API v1 contract.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "fakes/recording_server.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

class FakeForgejoAdmin {
 public:
  struct User {
    bool is_admin = false;
    std::string email;
    std::string password;
    std::set<std::string> token_names;
  };

  explicit FakeForgejoAdmin(std::string admin_token = "admin-token");
  ~FakeForgejoAdmin();
  FakeForgejoAdmin(const FakeForgejoAdmin&) = delete;
  FakeForgejoAdmin& operator=(const FakeForgejoAdmin&) = delete;

  Result<void> start() { return server_.start(); }
  std::uint16_t port() const { return server_.port(); }

  void add_user(const std::string& login, bool is_admin = false);
  // true: the user list ignores `search` and pages through every user, as a
  // server that does not know the parameter does.
  void ignore_search(bool ignore);
  // Granting access to `owner/name` answers `status` (204 by default).
  void grant_answer(const std::string& repo, int status);

  std::optional<User> user(const std::string& login) const;
  std::set<std::string> collaborators(const std::string& repo) const;  // logins
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  HttpResponse route(const HttpRequest& request);
  HttpResponse list_users(const HttpRequest& request);
  HttpResponse create_user(const HttpRequest& request);
  HttpResponse edit_user(const HttpRequest& request, const std::string& login);
  HttpResponse create_token(const HttpRequest& request, const std::string& login);
  HttpResponse add_collaborator(const std::string& repo, const std::string& login);

  const std::string admin_token_;
  mutable std::mutex mu_;
  // Logins compare without regard to case, as the forge's do.
  struct CaseBlind {
    bool operator()(const std::string& a, const std::string& b) const {
      return to_lower_ascii(a) < to_lower_ascii(b);
    }
  };
  std::map<std::string, User, CaseBlind> users_;  // by login
  std::vector<std::string> user_order_;
  std::map<std::string, std::set<std::string>> collaborators_;
  std::map<std::string, int> grant_answers_;
  bool ignore_search_ = false;
  int next_token_ = 1;
  RecordingServer server_;  // last: its connection threads end before the state they use
};

}  // namespace tolvo::fakes
