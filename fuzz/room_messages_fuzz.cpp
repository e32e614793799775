// The /messages answer reader, fed whatever a homeserver might send, with the
// content reading and terminal filtering applied to each event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matrix/room_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)tolvo::terminal_safe(body);
  auto events = tolvo::parse_room_messages(body);
  if (!events) return 0;
  for (const auto& event : *events) {
    (void)tolvo::terminal_safe(event.sender);
    if (!event.content) continue;
    auto content = tolvo::ObjectReader::of(*event.content, "content");
    if (!content) continue;
    if (auto text = content->text("body")) (void)tolvo::terminal_safe(*text);
  }
  return 0;
}
