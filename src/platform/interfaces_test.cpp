#include "platform/interfaces.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(InterfacesTest, ListsLoopback) {
  auto addresses = list_interface_addresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  bool found = false;
  for (const auto& a : *addresses) {
    EXPECT_EQ(a.address.find('%'), std::string::npos);
    if (a.address == "127.0.0.1") {
      found = true;
      EXPECT_TRUE(a.ipv4);
      EXPECT_TRUE(a.loopback);
      EXPECT_TRUE(a.up);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tolvo
