/*
 * Checks the lookup of a client socket's owner against real loopback connections and against
 * address pairs that belong to no connection. Listeners bind to port 0, so the kernel's choice is
 * read back from the descriptor before a client connects to it. The lookup starts from the
 * server's accepted end, and the descriptors must stay open while the kernel is asked, except
 * where a closed client is the point.
 */
#include "platform/tcp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"

namespace tolvo {
namespace {

sockaddr_storage address(const char* ip, std::uint16_t port) {
  sockaddr_storage out{};
  if (std::strchr(ip, ':') == nullptr) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &in6.sin6_addr);
  }
  return out;
}

socklen_t length_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::uint16_t port_of(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

// A listening socket on `ip` (port of the kernel's choice); `dual`: an IPv6
// socket that also takes IPv4 clients, which it then sees IPv4-mapped.
UniqueFd listening(const char* ip, bool dual = false) {
  sockaddr_storage at = address(ip, 0);
  UniqueFd fd(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The option must be cleared before bind, and explicitly, because a system setting decides its
  // default.
  if (dual) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // A failed socket() also ends here, since bind refuses descriptor -1. The caller gets an empty
  // UniqueFd, whose get() is -1.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), length_of(at)) != 0 || ::listen(fd.get(), 4) != 0) {
    return UniqueFd();
  }
  return fd;
}

// A client connected to `server` at `ip`, and the server's end of it.
struct Connection {
  UniqueFd client;
  UniqueFd accepted;
};
// One thread is enough: the kernel completes the handshake from the listen backlog, so connect
// returns before accept4 runs. If connect fails, `accepted` stays -1, which the tests check.
Connection connect_to(int server, const char* ip) {
  Connection c;
  sockaddr_storage to = address(ip, port_of(server));
  c.client = UniqueFd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(c.client.get(), reinterpret_cast<sockaddr*>(&to), length_of(to)) != 0) return c;
  c.accepted = UniqueFd(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
  return c;
}

TEST(TcpPeer, AConnectionOfThisProcessIsItsAccount) {
  struct Case {
    const char* listen;
    bool dual;
    const char* connect;
  };
  const Case cases[] = {
      {"127.0.0.1", false, "127.0.0.1"},
      {"::1", false, "::1"},
      {"::", true, "127.0.0.1"},  // the server sees ::ffff:127.0.0.1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect);
    UniqueFd server = listening(c.listen, c.dual);
    // Only an IPv6 listener may be missing; a failed IPv4 one goes on to the assertion.
    if (server.get() < 0 && std::strchr(c.listen, ':') != nullptr) {
      GTEST_LOG_(INFO) << "no IPv6 here";
      continue;
    }
    ASSERT_GE(server.get(), 0);
    Connection connection = connect_to(server.get(), c.connect);
    ASSERT_GE(connection.accepted.get(), 0);
    auto uid = tcp_peer_uid(connection.accepted.get());
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid());
  }
}

TEST(TcpPeer, NoSuchClientSocketIsNobodysAccount) {
  UniqueFd server = listening("127.0.0.1");
  ASSERT_GE(server.get(), 0);
  const std::uint16_t port = port_of(server.get());
  struct Case {
    const char* name;
    sockaddr_storage client;
    sockaddr_storage server;
  };
  const Case cases[] = {
      {"nothing connected", address("127.0.0.1", 1), address("127.0.0.1", 2)},
      {"nothing connected over IPv6", address("::1", 1), address("::1", 2)},
      // The kernel offers the socket listening there instead: not a client.
      {"from a listening socket's address", address("127.0.0.1", port), address("127.0.0.1", 2)},
      {"families crossed", address("::1", 1), address("127.0.0.1", port)},
  };
  // The crossed families fail before the kernel is asked, because ::1 is not an IPv4-mapped
  // address. The message reads *uid only when the expectation fails, which is when there is a
  // value.
  for (const auto& c : cases) {
    auto uid = tcp_client_uid(c.client, c.server);
    EXPECT_FALSE(uid) << c.name << ": found uid " << *uid;
  }
}

// The kernel reports a socket no process holds as root's.
TEST(TcpPeer, AClientThatClosedItsSocketHasNoAccount) {
  UniqueFd server = listening("127.0.0.1");
  ASSERT_GE(server.get(), 0);
  Connection connection = connect_to(server.get(), "127.0.0.1");
  ASSERT_GE(connection.accepted.get(), 0);
  // The accepted end stays open, so getpeername still works and the failure has to come from the
  // lookup itself.
  connection.client.reset();
  auto uid = tcp_peer_uid(connection.accepted.get());
  EXPECT_FALSE(uid) << "found uid " << *uid;
}

}  // namespace
}  // namespace tolvo
