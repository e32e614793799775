/*
 * Plays the forge's admin API over HTTP for tests. Each request passes through route(), which
 * checks the admin token and picks a handler by path segments and method; token creation instead
 * signs in with the account's own password. The handlers and the test-side setters and getters
 * share the user, collaborator and grant tables under one mutex. Each takes that lock itself, and
 * it is not recursive, so a handler must not call the public getters while holding it. A user
 * needs a password, set at creation or by PATCH, before a token can be created.
 */
#include "fakes/forgejo_admin.hpp"

#include <openssl/evp.h>

#include <charconv>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo::fakes {
namespace {

// Serves both as the registered prefix and as the length segments() cuts off, so
// "/api/v1/users/bob/tokens" becomes users, bob, tokens. A path shorter than this must not reach
// segments(), because string_view::substr throws past the end.
constexpr std::string_view api = "/api/v1/";
constexpr int max_page_size = 50;

HttpResponse api_error(int status, std::string_view message) {
  return HttpResponse::json(status, Json{{"message", message}, {"url", "https://forge.test/api/swagger"}}.dump());
}

// The raw path after the API root, split at "/" and each segment decoded.
std::vector<std::string> segments(std::string_view path) { return path_segments(path.substr(api.size())); }

// from_chars leaves the value alone when the text has no leading number or one out of range, so
// both give the fallback, as a missing parameter does. It stops at the first character that does
// not fit: "12abc" gives 12.
int int_or(const std::optional<std::string>& text, int fallback) {
  int value = fallback;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// user:password of a Basic Authorization header.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header) {
  if (!header.starts_with("Basic ")) return std::nullopt;
  std::string_view encoded = header.substr(6);
  // Four base64 characters decode to at most three bytes, so a buffer as long as the input is big
  // enough.
  std::string decoded(encoded.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(n));
  // "YTo=" decodes to three bytes, of which the last is a zero for the padding; dropping one byte
  // per "=" leaves "a:". Without this a password would end in NUL bytes and never compare equal.
  while (encoded.ends_with('=')) {  // EVP_DecodeBlock counts padding as data
    encoded.remove_suffix(1);
    decoded.pop_back();
  }
  // The split is at the first colon, so a password may contain colons itself.
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// Gives null for malformed JSON and for JSON that is not an object, so callers need a single
// is_null() check. accept() goes first because parse() throws on bad input.
Json parse_object(const std::string& body) {
  if (!Json::accept(body)) return nullptr;
  Json value = Json::parse(body);
  return value.is_object() ? value : Json(nullptr);
}

}  // namespace

FakeForgejoAdmin::FakeForgejoAdmin(std::string admin_token) : admin_token_(std::move(admin_token)) {
  // Only registers the handler; requests are answered once start() has been called. The handler
  // keeps a bare `this`, which is why copying is deleted and the destructor stops the server.
  server_.handle_prefix(std::string(api), [this](const HttpRequest& request) { return route(request); });
}

FakeForgejoAdmin::~FakeForgejoAdmin() { server_.stop(); }

void FakeForgejoAdmin::add_user(const std::string& login, bool is_admin) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing login as it is, in whatever case it was written, and the order list
  // grows only on a real insert, so the two hold the same logins. The empty password means
  // create_token() refuses this user until edit_user() sets one.
  if (users_.emplace(login, User{is_admin, login + "@forge.test", "", {}}).second) user_order_.push_back(login);
}

void FakeForgejoAdmin::ignore_search(bool ignore) {
  std::lock_guard lock(mu_);
  ignore_search_ = ignore;
}

void FakeForgejoAdmin::grant_answer(const std::string& repo, int status) {
  std::lock_guard lock(mu_);
  grant_answers_[repo] = status;
}

std::optional<FakeForgejoAdmin::User> FakeForgejoAdmin::user(const std::string& login) const {
  std::lock_guard lock(mu_);
  auto found = users_.find(login);
  if (found == users_.end()) return std::nullopt;
  return found->second;
}

std::set<std::string> FakeForgejoAdmin::collaborators(const std::string& repo) const {
  std::lock_guard lock(mu_);
  auto found = collaborators_.find(repo);
  return found == collaborators_.end() ? std::set<std::string>{} : found->second;
}

HttpResponse FakeForgejoAdmin::route(const HttpRequest& request) {
  const auto parts = segments(request.path);
  const std::string& method = request.method;
  // Token creation signs in as the account; everything else is the admin's.
  if (parts.size() == 3 && parts[0] == "users" && parts[2] == "tokens" && method == "POST") {
    return create_token(request, parts[1]);
  }
  // An absent header is an empty optional, which never equals the string, so it gets the 401 as
  // well.
  if (header_value(request.headers, "Authorization") != "token " + admin_token_) {
    return api_error(401, "token is required");
  }
  if (parts.size() == 2 && parts[0] == "admin" && parts[1] == "users") {
    if (method == "GET") return list_users(request);
    if (method == "POST") return create_user(request);
  }
  if (parts.size() == 3 && parts[0] == "admin" && parts[1] == "users" && method == "PATCH") {
    return edit_user(request, parts[2]);
  }
  if (parts.size() == 5 && parts[0] == "repos" && parts[3] == "collaborators" && method == "PUT") {
    return add_collaborator(parts[1] + "/" + parts[2], parts[4]);
  }
  return HttpResponse::text(404, "404 page not found");
}

HttpResponse FakeForgejoAdmin::list_users(const HttpRequest& request) {
  const int limit = std::min(int_or(query_param(request.query, "limit"), max_page_size), max_page_size);
  const int page = std::max(int_or(query_param(request.query, "page"), 1), 1);
  // The forge searches logins without regard to case.
  const std::string search = to_lower_ascii(query_param(request.query, "search").value_or(""));
  std::lock_guard lock(mu_);
  std::vector<std::string> matching;
  for (const auto& login : user_order_) {
    if (ignore_search_ || search.empty() || to_lower_ascii(login).find(search) != std::string::npos)
      matching.push_back(login);
  }
  Json list = Json::array();
  // Pages count from 1: page 3 with limit 2 starts at index 4. A page past the end yields an empty
  // array with status 200.
  for (std::size_t i = static_cast<std::size_t>((page - 1) * limit);
       i < matching.size() && list.size() < static_cast<std::size_t>(limit); ++i) {
    const User& user = users_.at(matching[i]);
    list.push_back({{"id", i + 1}, {"login", matching[i]}, {"email", user.email}, {"is_admin", user.is_admin}});
  }
  return HttpResponse::json(200, list.dump());
}

HttpResponse FakeForgejoAdmin::create_user(const HttpRequest& request) {
  Json body = parse_object(request.body);
  // A missing key falls back to a null Json, which is not a string, so absent and wrongly typed
  // fields are refused alike.
  if (body.is_null() || !body.value("username", Json()).is_string() || !body.value("email", Json()).is_string()) {
    return api_error(422, "username and email are required");
  }
  const std::string login = body["username"];
  std::lock_guard lock(mu_);
  // The map ignores case, so "Alice" is refused once "alice" exists.
  if (users_.count(login)) return api_error(422, "user already exists [name: " + login + "]");
  users_[login] = User{false, body["email"], body.value("password", ""), {}};
  user_order_.push_back(login);
  return HttpResponse::json(201, Json{{"id", user_order_.size()}, {"login", login}, {"is_admin", false}}.dump());
}

HttpResponse FakeForgejoAdmin::edit_user(const HttpRequest& request, const std::string& login) {
  Json body = parse_object(request.body);
  if (body.is_null()) return api_error(422, "invalid body");
  std::lock_guard lock(mu_);
  auto found = users_.find(login);
  if (found == users_.end()) return api_error(404, "user does not exist");
  if (body.contains("password")) found->second.password = body["password"];
  return HttpResponse::json(200, Json{{"login", login}, {"is_admin", found->second.is_admin}}.dump());
}

HttpResponse FakeForgejoAdmin::create_token(const HttpRequest& request, const std::string& login) {
  auto credentials = basic_credentials(header_value(request.headers, "Authorization").value_or(""));
  Json body = parse_object(request.body);
  std::lock_guard lock(mu_);
  auto found = users_.find(login);
  // Unknown user, wrong password and missing credentials all get the same 401. The map lookup
  // ignores case, but the name in the header must match the path exactly.
  if (!credentials || found == users_.end() || credentials->first != login ||
      found->second.password.empty() || credentials->second != found->second.password) {
    return api_error(401, "user's password is invalid");
  }
  if (body.is_null() || !body.value("name", Json()).is_string()) return api_error(422, "name is required");
  const std::string name = body["name"];
  // The name is taken only after sign-in and body checks pass, and the id counter moves only after
  // the name proves new, so a refused request uses up neither.
  if (!found->second.token_names.insert(name).second) {
    return api_error(400, "access token name has been used already");
  }
  const int id = next_token_++;
  // Adding 10000 keeps the suffix at five digits up to id 89999, and makes each token distinct: id
  // 1 ends in "f0f10001", which is also its token_last_eight.
  std::string sha1 = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f" + std::to_string(10000 + id);
  return HttpResponse::json(201, Json{{"id", id}, {"name", name}, {"sha1", sha1},
                                      {"token_last_eight", sha1.substr(sha1.size() - 8)},
                                      {"scopes", body.value("scopes", Json::array())}}.dump());
}

HttpResponse FakeForgejoAdmin::add_collaborator(const std::string& repo, const std::string& login) {
  std::lock_guard lock(mu_);
  auto answer = grant_answers_.find(repo);
  const int status = answer == grant_answers_.end() ? 204 : answer->second;
  // A status set through grant_answer() other than 204 is returned without looking up the user,
  // and nothing is stored. With 204 the user must exist; granting twice changes nothing, as the
  // logins form a set.
  if (status == 204) {
    if (!users_.count(login)) return api_error(422, "user does not exist");
    collaborators_[repo].insert(login);
    return HttpResponse{204, {}, ""};
  }
  return api_error(status, "cannot add collaborator");
}

}  // namespace tolvo::fakes
