// The account at the other end of a TCP connection made on this machine, as
// the kernel's socket diagnostics (NETLINK_SOCK_DIAG, what `ss -e` reads)
// tell it: the owner of the client's socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "base/error.hpp"

namespace tolvo {

// The uid that owns the socket whose source is `client` and whose destination
// is `server` (IPv4, IPv6, or IPv4-mapped IPv6 on either side). Fails when
// this network namespace holds no such socket (the client is on another
// machine) or no process holds it any more (closed: the kernel then reports
// root, which is not believed).
Result<uid_t> tcp_client_uid(const sockaddr_storage& client, const sockaddr_storage& server);

// The same for the client of the connected socket `fd`.
Result<uid_t> tcp_peer_uid(int fd);

}  // namespace tolvo
