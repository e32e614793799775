// The secret in the path of the URL a service registers with the relay: the
// relay sends no credentials, so knowing the URL is what lets a caller from
// elsewhere deliver events.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvo {

// URL-safe characters (A-Z a-z 0-9 - _) from the system's secure random source.
inline constexpr std::size_t wakeup_secret_length = 32;

struct WakeupSecret {
  std::string value;
  bool created = false;  // made now: no earlier run registered with it
};

// The file names in the configuration folder: one per slot, one per
// dispatcher port (a listener without a slot name goes by its port).
std::string listener_secret_file(std::string_view slot, int port);
std::string dispatcher_secret_file(int port);

// The secret kept in the configuration folder under `file_name`; made on first
// use (mode 0600, created exclusively, so that two starts at once agree). A
// file that holds anything else is an error.
Result<WakeupSecret> load_or_create_wakeup_secret(std::string_view file_name);
// The same file, only read: nullopt when it does not exist.
Result<std::optional<std::string>> read_wakeup_secret(std::string_view file_name);

// `url` with "/<secret>" after its path when that path is exactly "/wakeup"
// (a query stays behind it); nullopt for any other URL.
std::optional<std::string> secret_wakeup_url(std::string_view url, std::string_view secret);

// The same text with the secret written as ***.
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace tolvo

namespace tolvo {

// The URL a service registers for `plain_url` (the one it is reached at).
struct DeliveryUrl {
  std::string secret;
  std::string url;          // what the relay is given: the secret URL, or plain_url
  bool has_secret = false;  // plain_url's path was /wakeup, so the secret is in url
  // First start with a secret: the plain URL an earlier run registered.
  std::optional<std::string> retire;
  // Beside the secret: the registration the relay last took.
  std::string last_registration_file;
};

// Reads or makes the secret of `secret_file` and puts it into `plain_url`.
Result<DeliveryUrl> delivery_url(std::string_view plain_url, std::string_view secret_file);

}  // namespace tolvo
