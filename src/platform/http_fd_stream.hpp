// A blocking socket as a Beast synchronous stream.
//
// The server runs one thread per connection with plain blocking reads and
// writes; this keeps Asio's reactor out of that path and lets another thread
// interrupt a read with ::shutdown(fd) at any time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tolvo::http_detail {

class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // Time limits for reads: none past `deadline`, and none that waits longer
  // than `stall` for its next bytes. A read past either fails with timed_out.
  void set_read_limits(std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::optional<std::chrono::milliseconds> stall) {
    deadline_ = deadline;
    stall_ = stall;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        if (!wait_readable(ec)) return 0;
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    constexpr int max_iov = 64;
    iovec iov[max_iov];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < max_iov; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
      // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits for input within the read limits; false (with ec set) when they
  // ran out first. A shutdown() of the socket counts as input.
  bool wait_readable(boost::system::error_code& ec) {
    if (!deadline_ && !stall_) return true;
    for (;;) {
      using namespace std::chrono;
      milliseconds wait = stall_.value_or(milliseconds::max());
      if (deadline_) {
        const auto left = duration_cast<milliseconds>(*deadline_ - steady_clock::now());
        wait = std::min(wait, std::max(left, milliseconds(0)));
      }
      pollfd entry{fd_, POLLIN, 0};
      const int timeout = static_cast<int>(std::min<long long>(wait.count(), 1 << 30));
      const int ready = ::poll(&entry, 1, timeout);
      if (ready > 0) return true;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        ec.assign(errno, boost::system::system_category());
      } else {
        ec = boost::asio::error::timed_out;
      }
      return false;
    }
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> stall_;
};

}  // namespace tolvo::http_detail
