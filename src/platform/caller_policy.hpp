// Which callers the services answer.
//
// Every request of a guarded server is refused when it carries an Origin
// header, a Sec-Fetch-Site other than "none" or "same-origin" (a plain GET
// from another site's page carries no Origin, but this), or a Host that is
// not an IP address literal or "localhost": a page
// in a browser sends the one, and a page reached through a rebound DNS name
// sends a name of its own in the other, while the relay, curl and this
// program's own client send neither. (A name the service registered for
// itself, see Options::host_names, counts as a literal.) A request without
// a Host is refused too: HTTP/1.1 requires one and every client of ours
// sends one. Routes for this machine answer only callers whose address
// belongs to this machine (loopback or one of its interfaces) or to a network
// the operator trusts (--trust-network). Routes for the operator answer the
// trusted networks too, but from this machine only the service's own account
// and root: every account of the machine has its addresses, and the kernel
// tells whose a connection is.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/http_server.hpp"

namespace tolvo {

// An IPv4 address (the first 4 bytes) or an IPv6 address.
struct IpAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A textual IPv4 (dotted quad) or IPv6 address, without brackets or zone. An
// IPv4-mapped IPv6 address ("::ffff:10.0.0.1") reads as its IPv4 address, so
// that a dual-stack socket's callers compare like IPv4 ones.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The address of HttpRequest::remote_address ("127.0.0.1:5000",
// "[::1]:5000"); nullopt for anything else.
std::optional<IpAddress> parse_remote_address(std::string_view remote);

bool is_loopback(const IpAddress& address);

struct IpNetwork {
  IpAddress base;  // host bits cleared
  int prefix = 0;  // leading bits that count
  bool contains(const IpAddress& address) const;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// "10.0.0.0/8", "fd00::/8"; host bits are allowed and cleared ("10.1.2.3/8"
// is 10.0.0.0/8), a bare address is a network of that one address. An
// IPv4-mapped IPv6 network of prefix 96 or more is the IPv4 network it maps.
Result<IpNetwork> parse_network(std::string_view text);

// The values of a repeatable --trust-network flag; the first bad one fails as
// `invalid --trust-network "text": reason`.
Result<std::vector<IpNetwork>> parse_trust_networks(const std::vector<std::string>& values);

// A Host header value that names no site: an IPv4 literal, a bracketed IPv6
// literal or "localhost" (any case), each with or without a ":port".
bool host_is_address_or_localhost(std::string_view host);

class CallerPolicy {
 public:
  // Textual addresses of this machine's interfaces.
  using AddressSource = std::function<Result<std::vector<std::string>>()>;

  struct Options {
    std::vector<IpNetwork> trusted;  // admitted besides this machine's addresses
    AddressSource addresses;         // empty: the interfaces as listed now
    // The interface list is re-read when a decision needs it and it is older
    // than this, so an address gained or lost (DHCP, a VPN coming up) counts
    // within this time, and a stream of strangers costs at most one listing
    // per period.
    std::chrono::milliseconds refresh{1000};
    // Host names answered besides the literals and localhost: the name in a
    // URL the service registered for itself (any case, with or without a port).
    std::vector<std::string> host_names = {};
  };

  explicit CallerPolicy(Options options);

  // nullopt when the request may be answered by a route for `callers`; else
  // the text of the 403.
  std::optional<std::string> refusal(const HttpRequest& request, Callers callers) const;

  // Loopback, one of this machine's addresses, or in a trusted network.
  bool admits(const IpAddress& caller) const;

  // The caller speaks for the operator: it is on this machine and runs as
  // the service's own account or root (an account the kernel cannot name is
  // refused), or it is in a trusted network, where no account can be known.
  // Asks the kernel at most once per connection, and only for this
  // machine's callers.
  bool is_operator(const HttpRequest& request) const;

 private:
  bool own_address(const IpAddress& caller) const;
  bool named_host(std::string_view host) const;

  const std::vector<IpNetwork> trusted_;
  const AddressSource addresses_;
  const std::chrono::milliseconds refresh_;
  const std::vector<std::string> host_names_;
  const uid_t own_uid_;

  mutable std::mutex mu_;  // guards the cached list
  mutable std::vector<IpAddress> own_;
  mutable std::optional<std::chrono::steady_clock::time_point> read_at_;
};

// The host of `url` when it is a name (not an IP literal), lower-cased; for
// CallerPolicy::Options::host_names.
std::optional<std::string> url_host_name_of(std::string_view url);

// Makes `policy` the gate of `server`: every request passes its browser
// checks and the caller check of its route's RouteOptions::callers, or is
// answered 403 with the policy's text.
void guard_server(HttpServer& server, std::shared_ptr<const CallerPolicy> policy);

}  // namespace tolvo
