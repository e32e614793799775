// A blocking socket as a Beast synchronous stream.
//
// The server runs one thread per connection with plain blocking reads and
// writes; this keeps Asio's reactor out of that path and lets another thread
// interrupt a read with ::shutdown(fd) at any time. Read limits are the
// socket's receive time-out, set only when it must change, so that a read
// costs one system call and not a poll() beside it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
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
        if (!arm_receive_timeout(ec)) return 0;
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (armed_ != std::chrono::microseconds::zero() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          ec = boost::asio::error::timed_out;  // the time-out armed for the limits ran out
          return 0;
        }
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
  // Sets the receive time-out to what the limits leave for the next read;
  // false (with ec set) when the deadline has already passed. A time-out
  // within a sixteenth of the wanted one is kept: a kept-alive connection's
  // reads then cost no extra system call, and a limit runs out at most that
  // much late or early.
  bool arm_receive_timeout(boost::system::error_code& ec) {
    using namespace std::chrono;
    microseconds wanted = stall_ ? duration_cast<microseconds>(*stall_) : microseconds::zero();
    if (deadline_) {
      const auto left = duration_cast<microseconds>(*deadline_ - steady_clock::now());
      if (left <= microseconds::zero()) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      if (wanted == microseconds::zero() || left < wanted) wanted = left;
    }
    const microseconds off = armed_ > wanted ? armed_ - wanted : wanted - armed_;
    const bool keep = wanted == microseconds::zero() ? armed_ == microseconds::zero()
                                                     : armed_ != microseconds::zero() && off <= wanted / 16;
    if (keep) return true;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(wanted.count() / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(wanted.count() % 1000000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
    armed_ = wanted;
    return true;
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> stall_;
  std::chrono::microseconds armed_{0};  // the socket's receive time-out; 0: none
};

}  // namespace tolvo::http_detail
