/*
 * Builds the slot list from flag values and stored credentials. parseSlotFlags creates the slots
 * with empty tokens, applySlotTokens fills tokens from flags, and load_stored_slot_tokens then
 * fills the gaps. An empty Token is the mark for "none yet" that the last step relies on, so they
 * have to run in this order.
 */
#include "dispatcher/slot_flags.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace tolvo {
namespace {

// (before, after) of the first "=", or nullopt when either side is empty.
std::optional<std::pair<std::string, std::string>> split_pair(std::string_view value) {
  const auto at = value.find('=');
  // Rejects a missing "=", an empty name and an empty value, in that order. "a=b=c" passes and
  // gives "a" and "b=c".
  if (at == std::string_view::npos || at == 0 || at + 1 == value.size()) return std::nullopt;
  return std::pair{std::string(value.substr(0, at)), std::string(value.substr(at + 1))};
}

// A --slot-token value as error texts show it: the name, with the token (or a
// whole value without "=", which may be a token pasted alone) masked.
std::string shown_token_value(std::string_view value) {
  const auto at = value.find('=');
  if (at == std::string_view::npos) return quote("***");
  // "c=abc" is shown as "c=***", while "a=" stays "a=" because there is nothing to mask.
  return quote(std::string(value.substr(0, at + 1)) + (at + 1 < value.size() ? "***" : ""));
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const std::string& value : values) {
    auto pair = split_pair(value);
    if (!pair) return fail("invalid --slot " + quote(value) + ": expected name=URL");
    slots.push_back(SlotConfig{std::move(pair->first), std::move(pair->second), ""});
  }
  return slots;
}

Result<void> applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  std::map<std::string, std::size_t> index;
  // A later slot overwrites an earlier one of the same name: slots a, b, a give a=2 and b=1.
  for (std::size_t i = 0; i < slots.size(); ++i) index[slots[i].Name] = i;
  for (const std::string& value : values) {
    auto pair = split_pair(value);
    // Values are applied one by one, so on an error the slots may already hold tokens from earlier
    // values.
    if (!pair) return fail("invalid --slot-token " + shown_token_value(value) + ": expected name=token");
    auto it = index.find(pair->first);
    if (it == index.end()) {
      return fail("--slot-token " + shown_token_value(value) + ": no --slot named " +
                  quote(pair->first));
    }
    slots[it->second].Token = std::move(pair->second);
  }
  return ok();
}

std::vector<std::string> apply_stored_slot_tokens(std::vector<SlotConfig>& slots,
                                                  const CredentialsMap& stored) {
  std::vector<std::string> filled;
  for (SlotConfig& slot : slots) {
    if (!slot.Token.empty()) continue;
    auto entry = stored.find(slot.Name);
    if (entry == stored.end() || entry->second.ForgejoToken.empty()) continue;
    slot.Token = entry->second.ForgejoToken;
    // Two slots named a both get the token, but the name is reported once.
    if (std::find(filled.begin(), filled.end(), slot.Name) == filled.end()) filled.push_back(slot.Name);
  }
  return filled;
}

void load_stored_slot_tokens(std::vector<SlotConfig>& slots, const LogFn& log) {
  // Also true for an empty list, so without slots the credentials are not read.
  const bool all_given =
      std::all_of(slots.begin(), slots.end(), [](const SlotConfig& s) { return !s.Token.empty(); });
  if (all_given) return;
  auto stored = loadAllCredentials();
  if (!stored) {
    log("dispatcher: slot tokens not read from credentials: " + stored.error().message());
    return;
  }
  for (const std::string& name : apply_stored_slot_tokens(slots, *stored)) {
    log("dispatcher: slot " + name + " forgejo token auto-discovered from credentials.json");
  }
}

}  // namespace tolvo
