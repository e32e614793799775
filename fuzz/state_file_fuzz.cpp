// The dispatcher's state-file reader: any bytes either fail or give a state
// that the writer turns back into a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dispatcher/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = tolvo::decode_state(text);
  if (!state) return 0;
  const std::string written = tolvo::encode_state(*state);
  auto again = tolvo::decode_state(written);
  if (!again || *again != *state) std::abort();
  if (tolvo::encode_state(*again) != written) std::abort();
  return 0;
}
