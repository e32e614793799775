// The slot list of `dispatcher run`, read from its repeatable --slot and
// --slot-token flags and, for slots without a flag, the credentials file.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "dispatcher/state.hpp"
#include "model/credentials.hpp"

namespace tolvo {

// Each "name=URL" value, in order, as a slot without a token. A value is split
// at its first "=" (the URL may contain more).
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

// Gives the slots their own Forgejo tokens from "name=token" values; a later
// value for the same name wins, and a name given to two slots addresses the
// later one. Error texts never show a token.
Result<void> applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// Gives each slot still without a token the Forgejo token of its entry in
// `stored` (what `forgejo provision --save` wrote for it), so that tokens need
// not be on a command line, where every local user can read them. Returns the
// names of the slots it gave one, in slot order, each once.
std::vector<std::string> apply_stored_slot_tokens(std::vector<SlotConfig>& slots,
                                                  const CredentialsMap& stored);

// apply_stored_slot_tokens with the credentials file, unless every slot has a
// token already; says through `log` which slots got one, or why none did.
void load_stored_slot_tokens(std::vector<SlotConfig>& slots, const LogFn& log);

}  // namespace tolvo
