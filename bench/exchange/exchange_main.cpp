// The least a program can do to tell a dispatcher that a slot is free: one
// blocking loopback connection, one POST written whole, one read of the
// answer. Linked as `tolvo` is; bench/run holds `agent done` against it, so
// that the exchange both make is not counted as start-up.
// Usage: tolvo-exchange PORT SLOT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  char body[256];
  const int body_size = std::snprintf(body, sizeof body, "{\"slot\":\"%s\"}", argv[2]);
  char request[512];
  const int size = std::snprintf(request, sizeof request,
                                 "POST /slot/free HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n"
                                 "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                                 argv[1], body_size, body);
  if (write(fd, request, static_cast<size_t>(size)) != size) return 1;
  char answer[512];
  const ssize_t got = read(fd, answer, sizeof answer);
  close(fd);
  if (got < 12 || std::memcmp(answer + 9, "200", 3) != 0) return 1;
  std::printf("slot %s marked free\n", argv[2]);
  return 0;
}
