// The client side of the webhook relay: the registration call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/records.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// Overall time limit of one relay call. Without one, a relay that accepts the
// connection and never answers would block start-up, the 12-hour refresh and
// the exit-time deregistration forever (a service told to stop would never end).
inline constexpr std::chrono::seconds relay_call_time_limit{30};

// How often a registration is sent again, so that the relay keeps it.
inline constexpr std::chrono::hours relay_refresh_period{12};

// POST registers or refreshes, DELETE removes; `endpoint` is the relay base URL
// followed by "/register". Any status below 300 is success; otherwise the error
// reads "relay returned HTTP <status>: <body>" with the body unchanged.
Result<void> relayCall(std::string_view method, std::string_view endpoint, std::string_view repo,
                       std::int64_t issue, std::string_view branch, std::string_view url);

// The same call through `client` (tests pass one with a short time limit).
Result<void> relayCall(const HttpClient& client, std::string_view method,
                       std::string_view endpoint, std::string_view repo, std::int64_t issue,
                       std::string_view branch, std::string_view url);

// One registration, sent with every call about it.
struct RelayRegistration {
  std::string relay;  // base URL; the endpoint is relay + "/register"
  agentRegistration registration;

  // POST registers or refreshes, DELETE removes.
  Result<void> call(std::string_view method) const;
};

}  // namespace tolvo
