// Who may start work from a forge comment: the commenter's permission on the
// event's repository, asked of Forgejo with the dispatcher's token and kept
// for a few minutes per (repository, user).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// How long an answer of Forgejo is used before it is asked again.
inline constexpr std::chrono::minutes permission_cache_ttl{3};

// BaseURL + "/api/v1/repos/<owner>/<name>/collaborators/<user>/permission",
// each value escaped as one path segment.
std::string permission_url(std::string_view base_url, std::string_view repo, std::string_view user);

// True for the levels that may start agents: write, admin, owner.
bool may_trigger(std::string_view permission);

class CommenterPermissions {
 public:
  struct Verdict {
    bool allowed = false;
    // Forgejo's "permission" value; empty when Forgejo knows no such user or
    // repository (404).
    std::string permission;
    bool cached = false;  // taken from the cache, no request made
  };

  CommenterPermissions(std::string base_url, std::string token,
                       std::shared_ptr<const HttpClient> client,
                       std::chrono::steady_clock::duration ttl = permission_cache_ttl);

  // The verdict for `user` on `repo`: from the cache while fresh, otherwise
  // asked of Forgejo (never under a lock). An error means Forgejo could not
  // say (unreachable, an error status, an answer that is not understood);
  // such outcomes are not cached, so the next comment asks again.
  Result<Verdict> check(const std::string& repo, const std::string& user);

  // One request to Forgejo: the permission level, empty for 404.
  Result<std::string> ask(const std::string& repo, const std::string& user) const;

  // The clock, replaceable by tests.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

 private:
  struct Entry {
    std::string permission;
    std::chrono::steady_clock::time_point expires;
  };
  void remember(const std::string& repo, const std::string& user, const std::string& permission);

  const std::string base_url_;
  const std::string token_;
  const std::shared_ptr<const HttpClient> client_;
  const std::chrono::steady_clock::duration ttl_;

  std::mutex mu_;  // guards cache_ only; never held across a request
  std::map<std::pair<std::string, std::string>, Entry> cache_;
};

}  // namespace tolvo
