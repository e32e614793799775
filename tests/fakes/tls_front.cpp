/*
 * Terminates TLS on a loopback port and relays the decrypted bytes over plain TCP to a local
 * backend. The constructor loads the certificate, binds, and starts one accepting thread, which
 * gives each accepted client a thread of its own running serve(). Those threads block in socket
 * calls, so the destructor wakes them by shutting their sockets down, then joins the acceptor
 * before the connection threads. If construction fails, error() is set, no thread starts and
 * port() stays 0.
 */
#include "fakes/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tolvo::fakes {

// mu guards stopping, open_fds and connections, which the acceptor, the connection threads and the
// destructor share. The other fields are set before the acceptor starts and are read without the
// lock.
struct TlsFront::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::uint16_t backend_port = 0;
  std::string error;
  std::thread acceptor;
  std::mutex mu;
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> connections;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  void track(int fd) {
    std::lock_guard lock(mu);
    open_fds.insert(fd);
  }
  // The number leaves open_fds before it is closed. The other order would let the kernel reuse it
  // for a new socket, which the destructor could then shut down by mistake.
  void untrack_and_close(int fd) {
    {
      std::lock_guard lock(mu);
      open_fds.erase(fd);
    }
    ::close(fd);
  }

  int connect_backend() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(backend_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send() may take only part of the data: with 10 bytes to go and 4 accepted, the next round
      // starts 4 bytes further on with 6 left.
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // One connection: handshake, then bytes both ways until either side ends.
  void serve(int client_fd) {
    // OpenSSL writes with write(2): a client that went away must give EPIPE
    // here, not end the whole test process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx);
    int backend_fd = -1;
    if (ssl && SSL_set_fd(ssl, client_fd) == 1 && SSL_accept(ssl) == 1 &&
        (backend_fd = connect_backend()) >= 0) {
      track(backend_fd);
      char buffer[16384];
      for (;;) {
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll() could
        // wait forever while they sit in the buffer. Poll only when none are pending.
        if (SSL_pending(ssl) == 0) {
          pollfd fds[2] = {{client_fd, POLLIN, 0}, {backend_fd, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
          }
          // Any event counts, including a hang-up or an error: recv() then returns 0 or less and
          // ends the relay.
          if (fds[1].revents != 0) {
            ssize_t n = ::recv(backend_fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
            continue;
          }
          if (fds[0].revents == 0) continue;
        }
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
          // A record may carry no application data; then the read wants more input and the
          // connection goes on.
          const int why = SSL_get_error(ssl, n);
          if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) continue;
          break;
        }
        if (!write_all(backend_fd, buffer, static_cast<std::size_t>(n))) break;
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    if (ssl) SSL_free(ssl);
    if (backend_fd >= 0) untrack_and_close(backend_fd);
    // SSL_free leaves the descriptor open, since SSL_set_fd does not hand over its ownership, so
    // the client socket is closed here on every path, a failed handshake included.
    untrack_and_close(client_fd);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The check of stopping and the registration share one hold of the lock. Either the
      // destructor finds this descriptor in open_fds and shuts it down, or this thread sees
      // stopping and drops the connection; no connection thread starts unseen.
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

TlsFront::TlsFront(const std::string& cert_file, const std::string& key_file,
                   std::uint16_t backend_port)
    : impl_(std::make_shared<Impl>()) {
  Impl& im = *impl_;
  im.backend_port = backend_port;
  im.ctx = SSL_CTX_new(TLS_server_method());
  if (!im.ctx || SSL_CTX_use_certificate_chain_file(im.ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(im.ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    im.error = "tls front: cannot load " + cert_file + " and " + key_file;
    ERR_clear_error();
    return;
  }
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a port, and getsockname() below reads it back.
  socklen_t length = sizeof address;
  if (im.listen_fd < 0 || ::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(im.listen_fd, 128) != 0 ||
      ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    im.error = "tls front: cannot listen on 127.0.0.1";
    return;
  }
  im.port = ntohs(address.sin_port);
  im.acceptor = std::thread([&im] { im.accept_loop(); });
}

TlsFront::~TlsFront() {
  Impl& im = *impl_;
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
    // Shutting the listener down makes the blocked accept4() fail, which ends accept_loop(). It is
    // closed only after the joins, so its number cannot be reused while the acceptor still uses
    // it.
    if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);
    for (int fd : im.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (im.acceptor.joinable()) im.acceptor.join();
  {
    std::lock_guard lock(im.mu);
    connections.swap(im.connections);
  }
  // Joined without the lock, because each serve() takes it in untrack_and_close() on its way out
  // and would deadlock otherwise. The acceptor has ended by now, so the list can no longer grow.
  for (auto& thread : connections) thread.join();
  if (im.listen_fd >= 0) ::close(im.listen_fd);
}

const std::string& TlsFront::error() const { return impl_->error; }
std::uint16_t TlsFront::port() const { return impl_->port; }
std::string TlsFront::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace tolvo::fakes
