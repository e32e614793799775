// Network interfaces of this machine (listing them sends nothing).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvo {

struct InterfaceAddress {
  std::string interface_name;
  std::string address;  // textual IPv4 or IPv6, no zone
  bool ipv4 = false;
  bool loopback = false;
  bool up = false;
};

Result<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace tolvo
