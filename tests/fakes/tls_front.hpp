// A TLS front on 127.0.0.1: accepts TLS connections with a given certificate
// and passes the bytes, unchanged, to a plain TCP backend on 127.0.0.1 and
// back. Puts https in front of any loopback HTTP stand-in (our own servers,
// Prism) without changing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvo::fakes {

class TlsFront {
 public:
  // Serves at once; error() says why it could not.
  TlsFront(const std::string& cert_file, const std::string& key_file, std::uint16_t backend_port);
  ~TlsFront();  // closes the listener and every connection
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  const std::string& error() const;
  std::uint16_t port() const;
  // "127.0.0.1:PORT", what a client passes as its host.
  std::string host() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvo::fakes
