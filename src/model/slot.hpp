// Slot identity: a worktree directory named tolvo-slot-N is slot N, and its
// wakeup listener listens on port N + 19998.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvo {

inline constexpr int slot_port_base = 19998;

struct SlotInfo {
  std::string name;  // the whole directory name, "tolvo-slot-3"
  int port = 0;      // 20001
  friend bool operator==(const SlotInfo&, const SlotInfo&) = default;
};

// The nearest enclosing tolvo-slot-N directory of `path` (N > 0).
Result<SlotInfo> slotInfoFromPath(std::string_view path);
// slotInfoFromPath of the working directory.
Result<SlotInfo> currentSlotInfo();
// Account name of a slot: "<slot>-bot", or "claude-<operator>-<N>".
std::string slotUsername(std::string_view operator_prefix, std::string_view slot);

}  // namespace tolvo
