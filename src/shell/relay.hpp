// The one client operation that talks to the webhook relay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvo {

// POST registers or refreshes, DELETE removes; `endpoint` is the relay base URL
// followed by "/register". Any status below 300 is success.
Result<void> relayCall(std::string_view method, std::string_view endpoint, std::string_view repo,
                       std::int64_t issue, std::string_view branch, std::string_view url);

}  // namespace tolvo
