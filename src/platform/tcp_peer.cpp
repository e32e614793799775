#include "platform/tcp_peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace tolvo {
namespace {

// One end of a connection as the diagnostics write it (network byte order),
// an IPv4-mapped IPv6 address as its IPv4 address: a dual-stack server sees
// its IPv4 clients so, and the kernel finds them among the IPv4 sockets.
struct Endpoint {
  std::uint8_t family = 0;
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

Endpoint endpoint(int family, const void* address, std::uint16_t port) {
  Endpoint out;
  out.port = port;
  if (family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.address.data(), address, 4);
    return out;
  }
  in6_addr v6;
  std::memcpy(&v6, address, sizeof v6);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    out.family = AF_INET;
    std::memcpy(out.address.data(), v6.s6_addr + 12, 4);
  } else {
    out.family = AF_INET6;
    std::memcpy(out.address.data(), &v6, sizeof v6);
  }
  return out;
}

std::optional<Endpoint> endpoint(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return endpoint(AF_INET, &in.sin_addr, in.sin_port);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return endpoint(AF_INET6, &in6.sin6_addr, in6.sin6_port);
  }
  return std::nullopt;
}

// A link-local client is bound to its interface; the lookup must name it.
std::uint32_t scope_of(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6&>(address).sin6_scope_id;
}

}  // namespace

Result<uid_t> tcp_client_uid(const sockaddr_storage& client, const sockaddr_storage& server) {
  const auto from = endpoint(client);
  const auto to = endpoint(server);
  if (!from || !to || from->family != to->family) return fail("socket owner: not a TCP/IP connection");

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = from->family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = from->port;
  request.body.id.idiag_dport = to->port;
  std::memcpy(request.body.id.idiag_src, from->address.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, to->address.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_if = scope_of(server);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return fail("socket owner: netlink socket: " + errno_text(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return fail("socket owner: netlink send: " + errno_text(errno));
  }
  // The kernel answers while it takes the request, so the answer is there
  // now; not waiting keeps a service's event loop from ever hanging here.
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(diag.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("socket owner: netlink receive: " + errno_text(errno));

  auto length = static_cast<unsigned>(n);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error) || error->error == 0) break;
      if (error->error == -ENOENT) return fail("socket owner: no such socket here");
      return fail("socket owner: " + errno_text(-error->error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Where no connected socket matches, the kernel's lookup falls back to a
    // listening one, which is not the client.
    if (endpoint(found->idiag_family, found->id.idiag_src, found->id.idiag_sport) != *from ||
        endpoint(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport) != *to) {
      return fail("socket owner: no such socket here");
    }
    // A socket no process holds any more (closed, waiting out its last
    // packets) is reported as root's.
    if (found->idiag_inode == 0) return fail("socket owner: the client's socket is closed");
    return static_cast<uid_t>(found->idiag_uid);
  }
  return fail("socket owner: no answer from the kernel");
}

Result<uid_t> tcp_peer_uid(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_length = sizeof peer;
  socklen_t local_length = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return fail("socket owner: " + errno_text(errno));
  }
  return tcp_client_uid(peer, local);
}

}  // namespace tolvo
