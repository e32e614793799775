// The tea configuration reader and the URL host extraction behind
// tokenFromTeaConfig: any bytes either fail or give logins, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/tea_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tolvo::parse_tea_config(text);
  if (config) {
    for (const auto& login : config->logins) (void)tolvo::url_host_name(login.url);
  }
  (void)tolvo::url_host_name(text);
  return 0;
}
