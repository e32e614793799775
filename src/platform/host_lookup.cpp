/*
 * Turns a host into socket addresses, either by parsing a numeric one in place or by asking
 * getaddrinfo() on a detached thread. That thread and the caller share a `Lookup` through a
 * shared_ptr: the thread fills it under the mutex and signals, the caller waits until its deadline
 * and copies the addresses out. Whichever side lets go last frees the resolver's list.
 */
#include "platform/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/files.hpp"

namespace tolvo {
namespace {

// One lookup, shared by its thread and whoever waits for it.
struct Lookup {
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  int status = 0;
  int error_number = 0;
  addrinfo* results = nullptr;

  ~Lookup() {
    if (results != nullptr) ::freeaddrinfo(results);
  }
};

}  // namespace

std::string Endpoint::text() const {
  // Stays "?" if inet_ntop() does not know the address family.
  char buffer[INET6_ADDRSTRLEN] = "?";
  const bool v6 = address.ss_family == AF_INET6;
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  ::inet_ntop(address.ss_family, v6 ? static_cast<const void*>(&in6.sin6_addr) : &in4.sin_addr, buffer,
              sizeof buffer);
  const std::string port = std::to_string(ntohs(v6 ? in6.sin6_port : in4.sin_port));
  return v6 ? "[" + std::string(buffer) + "]:" + port : std::string(buffer) + ":" + port;
}

std::optional<Endpoint> literal_endpoint(const std::string& host, std::uint16_t port) {
  Endpoint endpoint;
  auto& in4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
  // The family is set only after a match: "::1" fails here and is tried as IPv6 next.
  if (::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    endpoint.size = sizeof in4;
    return endpoint;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    endpoint.size = sizeof in6;
    return endpoint;
  }
  return std::nullopt;
}

std::optional<Result<std::vector<Endpoint>>> look_up(const std::string& host, const std::string& port,
                                                     std::chrono::steady_clock::time_point until) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo() from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
    // Copied at once, since later calls may change errno; it has meaning only with EAI_SYSTEM.
    const int error_number = errno;
    std::lock_guard lock(lookup->mu);
    lookup->status = status;
    lookup->error_number = error_number;
    lookup->results = results;
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // The outer std::nullopt means time ran out; a failed lookup is a Result holding an error.
  // `done` is checked once more at the deadline, so an answer that came by then still counts.
  if (!lookup->finished.wait_until(lock, until, [&] { return lookup->done; })) return std::nullopt;
  if (lookup->status == EAI_NONAME || lookup->status == EAI_AGAIN || lookup->status == EAI_NODATA) {
    return fail("no such host");
  }
  if (lookup->status == EAI_SYSTEM) return fail(errno_text(lookup->error_number));
  if (lookup->status != 0) return fail(std::string(::gai_strerror(lookup->status)));
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = lookup->results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint endpoint;
    // A copy, since the list goes away with `lookup`.
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.size = entry->ai_addrlen;
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) return fail("no such host");
  return endpoints;
}

}  // namespace tolvo
