// The client's account of a request made without a connection, as the test
// sets it.
#pragma once

#include <unistd.h>

#include <optional>

#include "platform/http_server.hpp"

namespace tolvo::test_support {

class FixedAccount final : public PeerAccount {
 public:
  explicit FixedAccount(std::optional<uid_t> uid) : uid_(uid) {}
  std::optional<uid_t> uid() const override {
    ++asked;
    return uid_;
  }
  mutable int asked = 0;

 private:
  std::optional<uid_t> uid_;
};

// An account that is neither this process's nor root.
inline uid_t another_account() { return ::geteuid() == 65534 ? 65533 : 65534; }

}  // namespace tolvo::test_support
