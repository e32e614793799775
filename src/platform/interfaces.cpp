/*
 * Takes one getifaddrs snapshot and copies its IPv4 and IPv6 entries into plain values, so the
 * result outlives the C list, which is freed before returning. An interface yields one element per
 * address, so its name can repeat.
 */
#include "platform/interfaces.hpp"

#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/files.hpp"

namespace tolvo {

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("route ip+net: " + errno_text(errno));
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry may carry no address at all, so this test has to come before the family is read.
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST];
    if (::getnameinfo(entry->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string address = host;
    // Cuts the scope suffix: "fe80::1%eth0" is stored as "fe80::1".
    if (const auto zone = address.find('%'); zone != std::string::npos) address.resize(zone);
    addresses.push_back(InterfaceAddress{
        .interface_name = entry->ifa_name ? entry->ifa_name : "",
        .address = address,
        .ipv4 = family == AF_INET,
        .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
        .up = (entry->ifa_flags & IFF_UP) != 0,
    });
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace tolvo
