// The credentials file reader: any bytes either fail or load entries that the
// writer turns back into a file that loads the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = tolvo::parse_credentials(text, "credentials.json");
  if (!entries) return 0;
  auto again = tolvo::parse_credentials(tolvo::encode_credentials(*entries), "credentials.json");
  if (!again || *again != *entries) std::abort();
  return 0;
}
