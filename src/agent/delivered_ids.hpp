// The dispatch ids a listener has written as WAKEUP lines, so that a message
// the dispatcher sends again (after a time-out or a restart of either side)
// is written once.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolvo {

// The "dispatch_id" of a message; empty when it has none (or is no JSON
// object).
std::string dispatch_id_of(std::string_view body);

class DeliveredIds {
 public:
  // Keeps the latest `capacity` ids: a message is sent again within minutes,
  // not after thousands of others.
  explicit DeliveredIds(std::size_t capacity = 4096) : capacity_(capacity) {}

  bool contains(const std::string& id) const { return ids_.contains(id); }
  void add(const std::string& id);

  // Takes the ids of the WAKEUP lines in the last `tail_bytes` of a log an
  // earlier run wrote; a missing or unreadable log gives none.
  void remember_from_log(const std::string& path, std::size_t tail_bytes = std::size_t{4} << 20);

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace tolvo
