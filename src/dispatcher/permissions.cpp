/*
 * Decides whether a user may start work on a repository by asking Forgejo for that user's
 * permission level and remembering the answer. check looks in the cache under the mutex, releases
 * it for the HTTP request that ask makes, then takes it again in remember to store the result. The
 * cache holds the level as text, and may_trigger judges it on hits and fresh answers alike.
 */
#include "dispatcher/permissions.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url_escape.hpp"
#include "forge/client.hpp"

namespace tolvo {
namespace {

// Beyond this many cached answers, expired ones are dropped first and, if
// that is not enough, all of them: events name whatever user they like.
constexpr std::size_t cache_limit = 4096;

}  // namespace

std::string permission_url(std::string_view base_url, std::string_view repo, std::string_view user) {
  return std::string(base_url) + "/api/v1/repos/" + repo_path(repo) + "/collaborators/" +
         escape_pchar_segment(user) + "/permission";
}

bool may_trigger(std::string_view permission) {
  return equal_fold(permission, "write") || equal_fold(permission, "admin") ||
         equal_fold(permission, "owner");
}

CommenterPermissions::CommenterPermissions(std::string base_url, std::string token,
                                           std::shared_ptr<const HttpClient> client,
                                           std::chrono::steady_clock::duration ttl)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)), ttl_(ttl) {}

Result<std::string> CommenterPermissions::ask(const std::string& repo, const std::string& user) const {
  if (user.empty()) return fail("the event names no user");
  // Only the first slash splits owner from name, so "o/r/x" passes with the name "r/x", while
  // "noslash", "/r" and "o/" fail before a request is made.
  if (const auto slash = repo.find('/');
      slash == std::string::npos || slash == 0 || slash + 1 == repo.size()) {
    return fail("repository " + quote(repo) + " is not owner/name");
  }
  auto response = client_->send(newGetRequest(permission_url(base_url_, repo, user), token_));
  if (!response) return fail(response.error());
  // An empty string counts as a successful answer: check caches it and may_trigger refuses it, so
  // repeated comments by an unknown user do not each cost a request.
  if (response->status == 404) return std::string();
  if (response->status >= 300) {
    std::string message = returned_http("Forgejo", *response, BodyText::trimmed);
    // Forgejo tells others' permissions only to repository and site admins.
    if (response->status == 403) {
      message += " (the dispatcher's account needs admin access to the repository)";
    }
    return fail(message);
  }
  auto value = decode(response->body);
  if (!value) return fail_wrap("parsing permission answer", value.error());
  auto object = ObjectReader::of(*value, "RepoCollaboratorPermission");
  if (!object) return fail_wrap("parsing permission answer", object.error());
  auto permission = object->text("permission");
  if (!permission) return fail_wrap("parsing permission answer", permission.error());
  // Empty already stands for 404, so an empty level in a successful response has to be an error.
  if (permission->empty()) return fail("parsing permission answer: no permission given");
  return permission;
}

void CommenterPermissions::remember(const std::string& repo, const std::string& user,
                                    const std::string& permission) {
  const auto at = now();
  std::lock_guard lock(mu_);
  // Done before the insert, so the map never grows past 4096 entries.
  if (cache_.size() >= cache_limit) {
    std::erase_if(cache_, [&](const auto& item) { return item.second.expires <= at; });
    if (cache_.size() >= cache_limit) cache_.clear();
  }
  cache_[{to_lower_ascii(repo), user}] = Entry{permission, at + ttl_};
}

Result<CommenterPermissions::Verdict> CommenterPermissions::check(const std::string& repo,
                                                                  const std::string& user) {
  {
    const auto at = now();
    std::lock_guard lock(mu_);
    // Repository names are the same in any letter case, as the forge has them.
    if (auto found = cache_.find({to_lower_ascii(repo), user}); found != cache_.end()) {
      // Strictly later: an answer stored at minute 0 with a 3 minute lifetime still serves minute
      // 2 but is asked again at minute 3.
      if (found->second.expires > at) {
        return Verdict{may_trigger(found->second.permission), found->second.permission, true};
      }
      cache_.erase(found);
    }
  }
  auto permission = ask(repo, user);
  if (!permission) return fail(permission.error());
  remember(repo, user, *permission);
  // Braced initializers are evaluated left to right, so the level is judged before it is moved
  // from.
  return Verdict{may_trigger(*permission), std::move(*permission), false};
}

}  // namespace tolvo
