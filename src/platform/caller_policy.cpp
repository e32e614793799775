/*
 * Decides which requests a server answers, from the caller's address, its user id and the request
 * headers. guard_server installs the policy as the server's gate, and refusal then runs its tests
 * in order: headers first, then the caller's address, then the operator check where the route asks
 * for it. Addresses are parsed into one form, with IPv4-mapped IPv6 turned into IPv4, so that
 * comparing networks and own addresses needs no special cases. The list of this machine's
 * addresses is cached under a lock and read again once it is older than the refresh time.
 */
#include "platform/caller_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <utility>

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "platform/interfaces.hpp"

namespace tolvo {
namespace {

// The first 12 bytes of an address written ::ffff:a.b.c.d; the IPv4 address is in the last 4.
constexpr std::array<std::uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped_ipv4(const IpAddress& address) {
  return !address.v4 && std::equal(mapped_prefix.begin(), mapped_prefix.end(), address.bytes.begin());
}

IpAddress unmapped(const IpAddress& address) {
  IpAddress v4;
  v4.v4 = true;
  std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port as a Host header may carry it: 1 to 5 digits, at most 65535.
bool valid_port(std::string_view text) {
  // The length limit comes before stoul, so the number cannot overflow.
  if (!all_digits(text) || text.size() > 5) return false;
  return std::stoul(std::string(text)) <= 65535;
}

// Keeps the first prefix bits and zeroes the rest. With /20 on IPv4, bytes 0 and 1 keep 8 bits
// (mask ff), byte 2 keeps 4 (ff00 shifted by 4 is 0ff0, cut to f0), and byte 3 keeps none (00).
void clear_host_bits(IpAddress& address, int prefix) {
  const int size = address.v4 ? 4 : 16;
  for (int i = 0; i < size; ++i) {
    const int kept = std::clamp(prefix - 8 * i, 0, 8);
    address.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00u >> kept);
  }
}

Result<std::vector<std::string>> interface_addresses() {
  auto listed = list_interface_addresses();
  if (!listed) return fail(listed.error());
  std::vector<std::string> out;
  for (const auto& entry : *listed) out.push_back(entry.address);
  return out;
}

bool equals_localhost(std::string_view name) {
  // A string_view need not end in a zero byte, so the length is checked first and the comparison
  // is bounded.
  return name.size() == 9 && strncasecmp(name.data(), "localhost", 9) == 0;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // Text too long for any written IPv6 address is turned away before it is copied. The copy is
  // there because inet_pton needs a terminated string.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  if (copy.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
    address.v4 = true;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  if (is_mapped_ipv4(address)) return unmapped(address);
  return address;
}

// Splits at the last colon, so [::1]:9 gives ::1. IPv6 without brackets, as in ::1:9, is refused
// because the host part still holds a colon, and brackets around an IPv4 address are refused too.
std::optional<IpAddress> parse_remote_address(std::string_view remote) {
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || !valid_port(remote.substr(colon + 1))) return std::nullopt;
  std::string_view host = remote.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return parse_ip_address(host);
}

bool is_loopback(const IpAddress& address) {
  if (address.v4) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == one;
}

bool IpNetwork::contains(const IpAddress& address) const {
  // The families must agree; an IPv4 caller is never inside an IPv6 network.
  if (address.v4 != base.v4) return false;
  IpAddress masked = address;
  clear_host_bits(masked, prefix);
  // Works only if base has its own host bits cleared, which parse_network sees to.
  return masked == base;
}

Result<IpNetwork> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  auto address = parse_ip_address(address_text);
  if (!address) return fail("not an IPv4 or IPv6 address");
  // Taken from the text, because parse_ip_address has already turned a mapped address into IPv4.
  // The prefix counts in the form that was written, up to 128 for IPv6.
  const bool written_v6 = address_text.find(':') != std::string_view::npos;
  const int bits = written_v6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view length = text.substr(slash + 1);
    // At most 3 digits, so stoi cannot overflow here or below.
    if (!all_digits(length) || length.size() > 3 || std::stoi(std::string(length)) > bits) {
      return fail("prefix length must be a number from 0 to " + std::to_string(bits));
    }
    prefix = std::stoi(std::string(length));
  }
  if (written_v6 && address->v4) {
    // An IPv4-mapped network: the mapped IPv4 network when the prefix
    // reaches into the IPv4 bits, else an IPv6 network no caller is in.
    if (prefix >= 96) {
      prefix -= 96;
    } else {
      IpAddress v6;
      std::copy(mapped_prefix.begin(), mapped_prefix.end(), v6.bytes.begin());
      std::copy_n(address->bytes.begin(), 4, v6.bytes.begin() + 12);
      address = v6;
    }
  }
  clear_host_bits(*address, prefix);
  return IpNetwork{*address, prefix};
}

Result<std::vector<IpNetwork>> parse_trust_networks(const std::vector<std::string>& values) {
  std::vector<IpNetwork> networks;
  for (const auto& value : values) {
    auto network = parse_network(value);
    // One bad value fails the whole list, so no network is dropped silently.
    if (!network) return fail("invalid --trust-network " + quote(value) + ": " + network.error().message());
    networks.push_back(*network);
  }
  return networks;
}

bool host_is_address_or_localhost(std::string_view host) {
  std::string_view name;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    // Inside brackets only IPv6, without a zone.
    if (name.find(':') == std::string_view::npos || name.find('%') != std::string_view::npos ||
        !parse_ip_address(name)) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = host.substr(colon + 1);
    }
    if (!equals_localhost(name) && !parse_ip_address(name)) return false;
  }
  // has_port is kept apart from port so that a colon with nothing behind it, as in "localhost:",
  // is refused.
  return !has_port || valid_port(port);
}

// Without an address source of its own, the policy lists the machine's interfaces. The effective
// user id is read once here, so a later change of user is not noticed.
CallerPolicy::CallerPolicy(Options options)
    : trusted_(std::move(options.trusted)),
      addresses_(options.addresses ? std::move(options.addresses) : AddressSource(interface_addresses)),
      refresh_(options.refresh),
      host_names_(std::move(options.host_names)),
      own_uid_(::geteuid()) {}

bool CallerPolicy::named_host(std::string_view host) const {
  const std::string_view name = host.substr(0, host.find(':'));
  // A shorter name means there was a colon, and what follows it must then be a valid port.
  if (name.size() < host.size() && !valid_port(host.substr(name.size() + 1))) return false;
  return std::any_of(host_names_.begin(), host_names_.end(), [&](const std::string& allowed) {
    return !allowed.empty() && allowed.size() == name.size() &&
           strncasecmp(allowed.data(), name.data(), name.size()) == 0;
  });
}

bool CallerPolicy::own_address(const IpAddress& caller) const {
  // Guards own_ and read_at_, and is held during the listing too, so other threads wait for the
  // fresh list.
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!read_at_ || now - *read_at_ >= refresh_) {
    // A failed listing keeps the last list: it held a moment ago, and it
    // names only this machine's addresses either way.
    if (auto listed = addresses_()) {
      own_.clear();
      for (const auto& text : *listed) {
        // Entries that do not parse are left out; the rest of the list is still used.
        if (auto address = parse_ip_address(text)) own_.push_back(*address);
      }
    }
    // Set after a failed listing as well, so the next try waits until refresh_ has passed.
    read_at_ = now;
  }
  return std::find(own_.begin(), own_.end(), caller) != own_.end();
}

// Loopback and the trusted networks are tried first, so the interface list is needed only for
// callers outside both.
bool CallerPolicy::admits(const IpAddress& caller) const {
  if (is_loopback(caller)) return true;
  for (const auto& network : trusted_) {
    if (network.contains(caller)) return true;
  }
  return own_address(caller);
}

bool CallerPolicy::is_operator(const HttpRequest& request) const {
  const auto caller = parse_remote_address(request.remote_address);
  if (!caller) return false;
  // A trusted network may hold this machine's own addresses; they stay
  // this machine's.
  if (is_loopback(*caller) || own_address(*caller)) {
    // Many accounts can share a machine, so a local caller is judged by the user id of its
    // process: the service's own or root. If that id is not known the answer is no, even when a
    // trusted network covers the address.
    const auto uid = request.peer ? request.peer->uid() : std::nullopt;
    return uid && (*uid == own_uid_ || *uid == 0);
  }
  return std::any_of(trusted_.begin(), trusted_.end(),
                     [&](const IpNetwork& network) { return network.contains(*caller); });
}

std::optional<std::string> CallerPolicy::refusal(const HttpRequest& request, Callers callers) const {
  const std::string* host = nullptr;
  for (const auto& [name, value] : request.headers) {
    // The length is compared first, as strncasecmp alone would also accept longer names that begin
    // the same way.
    if (name.size() == 6 && strncasecmp(name.c_str(), "origin", 6) == 0) {
      return "forbidden: requests with an Origin header are not answered";
    }
    // Sent by browsers only; "none" is the user's own navigation.
    if (name.size() == 14 && strncasecmp(name.c_str(), "sec-fetch-site", 14) == 0 && value != "none" &&
        value != "same-origin") {
      return "forbidden: cross-site requests are not answered";
    }
    if (name.size() == 4 && strncasecmp(name.c_str(), "host", 4) == 0) {
      // With two Host headers, one could pass the check while a later reader uses the other.
      if (host) return "forbidden: more than one Host header";
      host = &value;
    }
  }
  if (!host) return "forbidden: no Host header";
  if (!host_is_address_or_localhost(*host) && !named_host(*host)) {
    return "forbidden: Host must be an IP address or localhost";
  }
  // Even routes open to anyone have passed the header checks above.
  if (callers == Callers::anyone) return std::nullopt;
  auto caller = parse_remote_address(request.remote_address);
  if (!caller || !admits(*caller)) return "forbidden: this endpoint answers only this machine";
  // Here admits has already let the caller in; this narrows it to the operator, which shuts out
  // other accounts on this machine.
  if (callers == Callers::the_operator && !is_operator(request)) {
    return "forbidden: this endpoint answers only the service's own account";
  }
  return std::nullopt;
}

std::optional<std::string> url_host_name_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host_type() != boost::urls::host_type::name) return std::nullopt;
  std::string name = parsed->host();
  if (name.empty()) return std::nullopt;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

void guard_server(HttpServer& server, std::shared_ptr<const CallerPolicy> policy) {
  // The gate owns a share of the policy, which therefore lives at least as long as the gate does.
  // The gate returns nullopt to let a request through.
  server.set_gate([policy = std::move(policy)](const HttpRequest& request,
                                                const RouteOptions& route) -> std::optional<HttpResponse> {
    if (auto refused = policy->refusal(request, route.callers)) {
      return HttpResponse::text(403, *refused);
    }
    return std::nullopt;
  });
}

}  // namespace tolvo
