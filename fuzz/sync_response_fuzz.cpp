// The /sync answer reader, fed whatever a homeserver might send, and the
// message-content and inviter reading the syncer applies to what it finds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url_escape.hpp"
#include "matrix/sync_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto response = tolvo::parse_sync_response(body);
  if (!response) return 0;
  for (const auto& [room_id, room] : response->join) {
    (void)tolvo::escape_path_segment(room_id);
    for (const auto& event : room.events) {
      auto content = tolvo::ObjectReader::of(event.content, "content");
      if (!content) continue;
      (void)content->text("msgtype");
      (void)content->text("body");
    }
  }
  for (const auto& room_id : response->invite) (void)tolvo::escape_path_segment(room_id);
  // Who sent each invitation, read from its stripped state.
  for (const auto& [room_id, invitation] : response->invitations) {
    (void)tolvo::matrix_inviter(invitation, "@bot:fuzz.test");
  }
  return 0;
}
