// The Sourcebot answer readers, fed whatever a server might send, and the
// output built from what they accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codesearch/output.hpp"
#include "codesearch/sourcebot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto repos = tolvo::parse_repo_list(body)) (void)tolvo::format_repo_list(*repos);
  if (auto response = tolvo::parse_search_response(body)) (void)tolvo::format_search_results(*response);
  return 0;
}
