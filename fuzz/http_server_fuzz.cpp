// Sends each input as raw bytes to a loopback HttpServer and reads until the
// server closes: the request parser, the body limit and the connection loop
// must survive anything a client can send. Each input ends only once the
// server has let go of its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/http_server.hpp"

namespace {

tolvo::HttpServer& server() {
  static tolvo::HttpServer* instance = [] {
    auto* s = new tolvo::HttpServer();
    s->handle("/echo", [](const tolvo::HttpRequest& r) { return tolvo::HttpResponse::text(200, r.body); });
    s->handle("/limited", [](const tolvo::HttpRequest& r) { return tolvo::HttpResponse::text(200, r.body); },
              tolvo::RouteOptions{64});
    if (!s->listen("127.0.0.1", 0)) __builtin_trap();
    std::thread([s] { (void)s->serve(); }).detach();
    return s;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t port = server().port();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) __builtin_trap();
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // No more input: a complete request is answered, an incomplete one ends.
  ::shutdown(fd, SHUT_WR);
  std::string answers;
  char sink[4096];
  for (ssize_t n; (n = ::recv(fd, sink, sizeof sink, 0)) > 0;) answers.append(sink, static_cast<std::size_t>(n));
  ::close(fd);
  // A body whose framing is refused ends the connection: what follows it is
  // never read as a request of its own.
  if (std::size_t refused = answers.find("HTTP/1.1 501 "); refused != std::string::npos &&
                                                         answers.find("HTTP/1.1 ", refused + 1) != std::string::npos)
    __builtin_trap();
  // The server may still be ending the connection on its own thread; wait for
  // it, so that no input's buffers are live when the next input (or the end of
  // the run, with its leak check) comes.
  while (server().open_connections() != 0) std::this_thread::yield();
  return 0;
}
