// Feeds arbitrary bytes to the JSON reader and the compactor: neither may
// crash, and whatever compacts must read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tolvo::decode(text);
  (void)tolvo::decode_first(text);
  std::string out;
  auto compacted = tolvo::compact_into(out, text);
  if (compacted.has_value() != decoded.has_value()) std::abort();
  if (decoded) {
    auto again = tolvo::decode(out);
    if (!again || *again != *decoded) std::abort();
    if (auto reader = tolvo::ObjectReader::of(*decoded, "fuzz")) {
      (void)reader->text("a");
      (void)reader->integer("a");
      (void)reader->boolean("a");
    }
    (void)tolvo::encode(*decoded);
  }
  return 0;
}
