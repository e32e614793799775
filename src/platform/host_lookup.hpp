// Where a host leads, for a client about to connect: an address written as
// such, or the addresses a name resolves to.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvo {

struct Endpoint {
  sockaddr_storage address{};
  socklen_t size = 0;

  // "127.0.0.1:80", "[::1]:80"
  std::string text() const;
};

// An IPv4 or IPv6 address written as such, which needs no lookup.
std::optional<Endpoint> literal_endpoint(const std::string& host, std::uint16_t port);

// The endpoints of the name `host`, in the resolver's order. The lookup runs
// on a thread of its own, so that a silent resolver cannot hold the caller
// past `until`: std::nullopt then, and the lookup ends unobserved. A failure
// reads "no such host" or the resolver's reason.
std::optional<Result<std::vector<Endpoint>>> look_up(const std::string& host, const std::string& port,
                                                     std::chrono::steady_clock::time_point until);

}  // namespace tolvo
