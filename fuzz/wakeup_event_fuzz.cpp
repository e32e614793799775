// Network input of the listener: decoding a wakeupEvent, and turning queued
// bodies into the /pending array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/listener.hpp"
#include "base/json.hpp"
#include "model/records.hpp"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // A decoded event writes back to an equal event.
  if (auto event = decode_wakeup_event(input)) {
    auto again = decode_wakeup_event(encode(to_json(*event)));
    if (!again || !(*again == *event)) std::abort();
  }

  // Bodies separated by NUL bytes: whatever they hold, /pending is one valid
  // JSON array with one element per body.
  std::vector<std::string> bodies;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = input.find('\0', start);
    bodies.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string pending = encode_pending(bodies);
  auto parsed = decode(pending);
  // The array adds one level of nesting to each body.
  if (!parsed) {
    if (Json::accept(pending)) return 0;  // deeper than the reader's limit, yet valid
    std::abort();
  }
  if (!parsed->is_array() || parsed->size() != bodies.size()) std::abort();
  return 0;
}
