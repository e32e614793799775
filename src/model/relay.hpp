// The one client operation that talks to the webhook relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// Overall time limit of one relay call. Without one, a relay that accepts the
// connection and never answers would block start-up, the 12-hour refresh and
// the exit-time deregistration forever (a service told to stop would never end).
inline constexpr std::chrono::seconds relay_call_time_limit{30};

// POST registers or refreshes, DELETE removes; `endpoint` is the relay base URL
// followed by "/register". Any status below 300 is success; otherwise the error
// reads "relay returned HTTP <status>: <body>" with the body unchanged.
Result<void> relayCall(std::string_view method, std::string_view endpoint, std::string_view repo,
                       std::int64_t issue, std::string_view branch, std::string_view url);

// The same call through `client` (tests pass one with a short time limit).
Result<void> relayCall(const HttpClient& client, std::string_view method,
                       std::string_view endpoint, std::string_view repo, std::int64_t issue,
                       std::string_view branch, std::string_view url);

}  // namespace tolvo
