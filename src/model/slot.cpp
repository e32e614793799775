#include "model/slot.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "platform/files.hpp"

namespace tolvo {
namespace {

constexpr std::string_view slot_prefix = "tolvo-slot-";

// The digits of a trailing "-<digits>" of a slot name, or nothing.
std::string_view trailing_number(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == name.size() || start == 0 || name[start - 1] != '-') return {};
  return name.substr(start);
}

// Reads "tolvo-slot-<integer>" the way a scanf "%d" does: an optional sign, at
// least one digit, anything after the digits ignored. A number too large for a
// port does not read.
std::optional<long long> read_slot_number(std::string_view element) {
  if (!element.starts_with(slot_prefix)) return std::nullopt;
  std::string_view rest = element.substr(slot_prefix.size());
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  long long number = 0;
  auto ec = std::from_chars(rest.data(), rest.data() + rest.size(), number).ec;
  if (ec != std::errc()) return std::nullopt;
  return negative ? -number : number;
}

// The last element; trailing separators disregarded; the root is "/".
std::string last_element(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path without its last element, cleaned.
std::string parent_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return clean_path(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  // N + 19998 must fit the port's type; a larger N counts as no slot.
  constexpr long long max_slot = std::numeric_limits<int>::max() - slot_port_base;
  std::string candidate(path);
  for (;;) {
    std::string element = last_element(candidate);
    if (auto number = read_slot_number(element); number && *number > 0 && *number <= max_slot) {
      return SlotInfo{element, static_cast<int>(*number) + slot_port_base};
    }
    std::string parent = parent_path(candidate);
    if (parent == candidate) {
      return fail("not inside a tolvo-slot-N worktree (current path: " + std::string(path) + ")");
    }
    candidate = std::move(parent);
  }
}

Result<SlotInfo> currentSlotInfo() {
  auto dir = current_dir();
  if (!dir) return fail_wrap("getting working directory", dir.error());
  return slotInfoFromPath(*dir);
}

std::string slotUsername(std::string_view operator_prefix, std::string_view slot) {
  if (operator_prefix.empty()) return std::string(slot) + "-bot";
  std::string_view number = trailing_number(slot);
  return "claude-" + std::string(operator_prefix) + "-" + std::string(number.empty() ? slot : number);
}

}  // namespace tolvo
