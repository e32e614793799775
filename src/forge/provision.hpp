// Per-slot Forgejo bot accounts: find or create the account, give it a fresh
// random password, log in as it to create a token, grant it write access.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "forge/client.hpp"

namespace tolvo {

struct repoRef {
  std::string owner;
  std::string name;
};

// One provisioned slot, in slot order.
struct provisionResult {
  std::string Slot;
  std::string Username;
  std::string Token;
  bool Created = false;
};

struct ProvisionOptions {
  std::vector<std::string> slots;
  std::string operator_prefix;
  std::string email_domain;
  std::vector<repoRef> repos;
  bool save = false;
};

// What a run did: every slot finished before a failure keeps its result.
struct ProvisionOutcome {
  std::vector<provisionResult> results;
  std::optional<Error> error;
};

// Splits each value at its first "/"; a value without one fails.
Result<std::vector<repoRef>> parse_repo_refs(const std::vector<std::string>& values);

// 32 characters drawn uniformly from [a-zA-Z0-9] with the operating system's
// cryptographically secure source.
Result<std::string> random_password();

// Provisions each slot in order and stops at the first failure. Warnings
// (a refused grant answered 422, a credentials file that cannot be written) go
// to `warnings`.
ProvisionOutcome provision_slots(const forgejoAdminClient& client, const ProvisionOptions& options,
                                 std::ostream& warnings);

// "json", "shell" or, for any other value, the table.
std::string format_provision_results(const std::vector<provisionResult>& results, std::string_view format);

}  // namespace tolvo
