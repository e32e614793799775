// An HttpServer serving on a thread of its own for the length of a test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_server.hpp"

namespace tolvo::test_support {

// Listens on a loopback port of the kernel's choice and serves `server` until
// destroyed, when every connection is closed and the thread joined. Routes are
// added to the server before this is made.
class Served {
 public:
  explicit Served(HttpServer& server) : server_(server) {
    listening_ = static_cast<bool>(server_.listen("127.0.0.1", 0));
    if (listening_) thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~Served() {
    server_.close();
    if (thread_.joinable()) thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  bool listening() const { return listening_; }
  std::uint16_t port() const { return server_.port(); }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

 private:
  HttpServer& server_;
  bool listening_ = false;
  std::thread thread_;
};

}  // namespace tolvo::test_support
