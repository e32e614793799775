// The slot list of `dispatcher run`, read from its repeatable --slot and
// --slot-token flags.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "dispatcher/state.hpp"

namespace tolvo {

// Each "name=URL" value, in order, as a slot without a token. A value is split
// at its first "=" (the URL may contain more).
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

// Gives the slots their own Forgejo tokens from "name=token" values; a later
// value for the same name wins, and a name given to two slots addresses the
// later one. Error texts never show a token.
Result<void> applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

}  // namespace tolvo
