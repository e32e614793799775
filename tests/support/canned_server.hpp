// A loopback server that answers every connection with fixed bytes, for
// response framings our own server never writes (a body cut short, a stall).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tolvo::test_support {

class CannedServer {
 public:
  // With `pause`, the bytes after the first `head` go out one at a time with
  // that pause before each. Then the connection is closed, or with `hold` kept
  // open (silent) until the client closes it.
  explicit CannedServer(std::string reply, std::size_t head = std::string::npos,
                        std::chrono::milliseconds pause = {}, bool hold = false)
      : reply_(std::move(reply)) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this, head, pause, hold] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        std::string_view reply = reply_;
        asio::write(socket, asio::buffer(reply.substr(0, head)), ec);
        for (std::size_t i = head; i < reply.size() && !ec; ++i) {
          std::this_thread::sleep_for(pause);
          asio::write(socket, asio::buffer(reply.substr(i, 1)), ec);
        }
        if (hold && !ec) {
          char byte;
          asio::read(socket, asio::buffer(&byte, 1), ec);  // until the client goes
        }
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~CannedServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  // Without the trailing slash, for callers that append their own path.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace tolvo::test_support
