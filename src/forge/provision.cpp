/*
 * Gives each slot a Forgejo account, a token and write access to the chosen repositories, then
 * formats what was done. Slots are handled one after another, and the first failure ends the run
 * while earlier results are kept. Within a slot the order matters: the account must exist before
 * its password is set, and the token request logs in with that new password. The password stays
 * local to the slot's run; only the token leaves it, in the result and, when saving is on, in the
 * stored credentials.
 */
#include "forge/provision.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <ostream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url_escape.hpp"
#include "model/credentials.hpp"
#include "model/slot.hpp"

namespace tolvo {
namespace {

// Holds 62 distinct characters. A repeated character would be drawn more often than the rest, and
// with more than 256 the limit in random_password would become 0 and its loop would never end.
constexpr std::string_view password_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t password_length = 32;
// Used both as the requested limit and as the size that counts as a full page in userExists, so
// the two cannot drift apart.
constexpr int users_page_size = 50;
constexpr int token_name_attempts = 20;

// The login is kept as the server spells it, which can differ in case from the name asked for. The
// administrator flag decides whether provision_slot may go on.
struct forgejoUser {
  std::string login;
  bool is_admin = false;
};

// The account named `username`, among the first page of the server's search
// for it. Logins are compared without regard to case, as Forgejo treats them.
// A full page without it leaves the question open: that is an error, not a
// missing account.
Result<std::optional<forgejoUser>> userExists(const forgejoAdminClient& client, const std::string& username) {
  auto answer = client.doRequest("GET", "admin/users?limit=" + std::to_string(users_page_size) + "&search=" +
                                            escape_query_component(username));
  if (!answer) return fail(answer.error());
  // Any other status is an error and not "no such account", because the caller answers a missing
  // account by creating one.
  if (answer->status != 200) return fail("GET admin/users returned HTTP " + std::to_string(answer->status));
  auto value = decode(answer->body);
  if (!value) return fail_wrap("parse admin users", value.error());
  auto users = array_of(*value, "forgejoUser");
  if (!users) return fail_wrap("parse admin users", users.error());
  for (const OrderedJson& item : **users) {
    auto user = ObjectReader::of(item, "forgejoUser");
    if (!user) return fail_wrap("parse admin users", user.error());
    auto login = user->text("login");
    if (!login) return fail_wrap("parse admin users", login.error());
    // The search can return accounts that merely resemble the name, so entries are skipped until
    // the whole login matches.
    if (!equal_fold(*login, username)) continue;
    auto admin = user->boolean("is_admin");
    if (!admin) return fail_wrap("parse admin users", admin.error());
    return std::optional<forgejoUser>(forgejoUser{std::move(*login), *admin});
  }
  // With 49 entries and no match the account is reported as missing; with 50 the wanted one may be
  // on a later page.
  if ((*users)->size() >= static_cast<std::size_t>(users_page_size)) {
    return fail(std::to_string(users_page_size) + " or more accounts match " + quote(username) +
                " and none is named so; cannot tell whether it exists");
  }
  // Success holding an empty optional means "not found", which callers must keep apart from a
  // failed lookup.
  return std::optional<forgejoUser>();
}

// For requests that were answered, but with a status the caller does not accept. Requests that got
// no usable answer keep the client's own error instead.
Failure refused(std::string_view what, const forgejoAdminClient::Answer& answer) {
  return fail(std::string(what) + ": " + http_status_text(answer, BodyText::trimmed));
}

Result<void> createUser(const forgejoAdminClient& client, const std::string& username, const std::string& email) {
  // The account gets a password nobody learns; the next step replaces it.
  auto password = random_password();
  if (!password) return fail(password.error());
  // No password change is demanded, since nobody is there to make one before generateToken logs in
  // as the account.
  OrderedJson body = {{"username", username},         {"email", email},  {"password", *password},
                      {"must_change_password", false}, {"send_notify", false}, {"source_id", 0},
                      {"login_name", username}};
  auto answer = client.doRequest("POST", "admin/users", encode(body));
  if (!answer) return fail(answer.error());
  if (answer->status != 201) return refused("create user " + quote(username), *answer);
  return ok();
}

// Also runs for accounts that already existed, so provisioning a slot again makes its previous
// password useless.
Result<void> setPassword(const forgejoAdminClient& client, const std::string& username, const std::string& password) {
  OrderedJson body = {{"login_name", username}, {"source_id", 0}, {"password", password}};
  auto answer = client.doRequest("PATCH", "admin/users/" + escape_pchar_segment(username), encode(body));
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return refused("set password for " + quote(username), *answer);
  return ok();
}

// Forgejo keeps token names unique per account and refuses a taken one.
bool name_taken(const forgejoAdminClient::Answer& answer) {
  // The text is checked as well as the status, because these statuses can carry other refusals.
  // Without it, generateToken would repeat a hopeless request under new names.
  return (answer.status == 400 || answer.status == 422) && answer.body.find("used already") != std::string::npos;
}

Result<std::string> generateToken(const forgejoAdminClient& client, const std::string& username,
                                  const std::string& password) {
  // The clock counts whole seconds, so at 1700000000 the names tried are tolvo-slot-1700000000,
  // then the same with -2, -3 and so on up to -20.
  const std::string base_name = "tolvo-slot-" + std::to_string(std::time(nullptr));
  for (int attempt = 1;; ++attempt) {
    // The plain name first; a suffix only when the server says it is taken
    // (two runs for one account within a second).
    std::string name = attempt == 1 ? base_name : base_name + "-" + std::to_string(attempt);
    OrderedJson body = {{"name", name}, {"scopes", {"write:repository", "write:issue", "read:user"}}};
    // Authenticates with the account's own name and password, so setPassword must have succeeded
    // with this same password first.
    auto answer = client.doBasicAuth("POST", "users/" + escape_pchar_segment(username) + "/tokens", username, password,
                                     encode(body));
    if (!answer) return fail(answer.error());
    // On the 20th attempt a taken name no longer continues; it falls through to the status check
    // and is reported with the server's answer.
    if (name_taken(*answer) && attempt < token_name_attempts) continue;
    if (answer->status != 201) return refused("generate token for " + quote(username), *answer);
    auto value = decode(answer->body);
    if (!value) return fail_wrap("parse token response", value.error());
    auto object = ObjectReader::of(*value, "forgejoToken");
    if (!object) return fail_wrap("parse token response", object.error());
    auto sha1 = object->text("sha1");
    if (!sha1) return fail_wrap("parse token response", sha1.error());
    // Without this check a 201 answer lacking the token would count as success and yield a slot
    // with an empty token.
    if (sha1->empty()) return fail("generate token for " + quote(username) + ": response missing sha1 field");
    return std::move(*sha1);
  }
}

Result<void> addCollaborator(const forgejoAdminClient& client, const repoRef& repo, const std::string& username,
                             std::ostream& warnings) {
  // Each part is escaped on its own, so the slashes that separate the path segments stay as they
  // are.
  const std::string path = "repos/" + escape_pchar_segment(repo.owner) + "/" + escape_pchar_segment(repo.name) +
                           "/collaborators/" + escape_pchar_segment(username);
  auto answer = client.doRequest("PUT", path, encode(OrderedJson{{"permission", "write"}}));
  if (!answer) return fail(answer.error());
  if (answer->status == 204) return ok();
  if (answer->status == 422) {
    // Counted as done, but the grant did not happen: say so.
    warnings << "warning: granting " << quote(username) << " access to " << repo.owner << "/" << repo.name
             << ": " << http_status_text(*answer, BodyText::trimmed) << "\n";
    return ok();
  }
  return refused("add collaborator " + quote(username) + " to " + repo.owner + "/" + repo.name, *answer);
}

// Steps already taken are not undone on failure. If a later step fails after the account was
// created, the next run finds that account, continues from there and reports Created as false.
Result<provisionResult> provision_slot(const forgejoAdminClient& client, const ProvisionOptions& options,
                                       const std::string& slot, std::ostream& warnings) {
  provisionResult result{slot, slotUsername(options.operator_prefix, slot), "", false};
  const std::string& username = result.Username;
  const std::string shown = quote(username);

  auto existing = userExists(client, username);
  if (!existing) return fail_wrap("checking user " + shown, existing.error());
  if (*existing && (*existing)->is_admin) {
    // Replacing its password would lock a person out of an admin account.
    return fail("refusing to provision " + shown + ": the account is a Forgejo administrator");
  }
  if (!*existing) {
    auto created = createUser(client, username, username + "@" + options.email_domain);
    if (!created) return fail_wrap("creating user " + shown, created.error());
    result.Created = true;
  }
  // New and existing accounts take the same path from here: both get a fresh password, which is
  // needed for the token request and is not put in the result.
  auto password = random_password();
  if (!password) return fail_wrap("setting password for " + shown, password.error());
  auto set = setPassword(client, username, *password);
  if (!set) return fail_wrap("setting password for " + shown, set.error());
  auto token = generateToken(client, username, *password);
  if (!token) return fail_wrap("generating token for " + shown, token.error());
  result.Token = std::move(*token);
  for (const auto& repo : options.repos) {
    auto granted = addCollaborator(client, repo, username, warnings);
    if (!granted) {
      return fail_wrap("granting " + shown + " access to " + repo.owner + "/" + repo.name, granted.error());
    }
  }
  return result;
}

}  // namespace

// Splitting at the first slash turns "a/b/c" into owner "a" and name "b/c". One value without a
// slash fails the whole list.
Result<std::vector<repoRef>> parse_repo_refs(const std::vector<std::string>& values) {
  std::vector<repoRef> repos;
  for (const auto& value : values) {
    const std::size_t slash = value.find('/');
    if (slash == std::string::npos) return fail("--repo " + quote(value) + " must be in owner/repo format");
    repos.push_back({value.substr(0, slash), value.substr(slash + 1)});
  }
  return repos;
}

// Byte 247 gives index 61, the last character. Accepting 248 to 255 as well would give the first
// eight letters five byte values each, against four for the others.
Result<std::string> random_password() {
  // 248 = 4 × 62: bytes from 248 up are drawn again, so every character is
  // equally likely.
  constexpr unsigned limit = 256 - 256 % password_alphabet.size();
  std::string password;
  unsigned char bytes[64];
  // One draw of 64 bytes is usually enough for 32 characters; the loop covers the case where too
  // many bytes are rejected.
  while (password.size() < password_length) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("drawing a random password: no secure random source");
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      password += password_alphabet[b % password_alphabet.size()];
      if (password.size() == password_length) break;
    }
  }
  return password;
}

ProvisionOutcome provision_slots(const forgejoAdminClient& client, const ProvisionOptions& options,
                                 std::ostream& warnings) {
  ProvisionOutcome outcome;
  for (const auto& slot : options.slots) {
    auto result = provision_slot(client, options, slot, warnings);
    if (!result) {
      outcome.error = result.error();
      return outcome;
    }
    // Saved right after each slot, so a later slot's failure does not lose tokens already issued.
    // A failed save is only a warning, because the token is still returned in the results.
    if (options.save) {
      auto saved = saveSlotCredentials(slot, result->Token, result->Username, "", "");
      if (!saved) warnings << "warning: could not save credentials for " << slot << ": " << saved.error().message() << "\n";
    }
    // Moved only after the save above has read the token and username.
    outcome.results.push_back(std::move(*result));
  }
  return outcome;
}

std::string format_provision_results(const std::vector<provisionResult>& results, std::string_view format) {
  std::string out;
  if (format == "json") {
    // Starts as an explicit array, so a run without results still prints a list.
    OrderedJson list = OrderedJson::array();
    for (const auto& r : results) {
      list.push_back({{"Slot", r.Slot}, {"Username", r.Username}, {"Token", r.Token}, {"Created", r.Created}});
    }
    return encode(list, 2) + "\n";
  }
  if (format == "shell") {
    for (const auto& r : results) out += "--slot-token " + r.Slot + "=" + r.Token + "\n";
    return out;
  }
  // The token comes last and is not padded, so lines have no trailing spaces. Within the widths it
  // starts at column 62: 20, 30 and 8 plus three single spaces.
  auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return pad_right(a, 20) + " " + pad_right(b, 30) + " " + pad_right(c, 8) + " " + std::string(d) + "\n";
  };
  out = row("SLOT", "USERNAME", "CREATED", "TOKEN") + std::string(90, '-') + "\n";
  for (const auto& r : results) out += row(r.Slot, r.Username, r.Created ? "yes" : "no", r.Token);
  return out;
}

}  // namespace tolvo
