// The readers of the Actions run and task lists: any answer either decodes or
// fails with an error, and a decoded run's duration and table row are made
// without trouble.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "forge/ci_format.hpp"
#include "forge/ci_runs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tolvo::decode_first(text);
  if (!value) return 0;
  if (auto runs = tolvo::decode_run_list(*value)) (void)tolvo::format_runs(*runs);
  if (auto tasks = tolvo::decode_task_list(*value)) (void)tolvo::format_task_list(*tasks);
  return 0;
}
