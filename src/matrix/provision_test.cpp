/*
 * Checks the pure text helpers behind account provisioning with tables of inputs and results:
 * finding and hiding access tokens in tool output, building display names and reducing a
 * homeserver value to its domain.
 */
#include <gtest/gtest.h>

#include "matrix/mas.hpp"
#include "matrix/matrix_provision_command.hpp"

namespace tolvo {
namespace {

// A bare "mct_" is passed over and the search goes on. The hyphen ends a token, so "mct_real-rest"
// gives "mct_real". No word boundary is needed before the prefix.
TEST(MasToken, LeftmostLongestAndHiddenInErrors) {
  const struct {
    std::string output;
    std::string token;
  } cases[] = {
      {"compat_access_token=mct_AbC_09xyz compat_session.id=01J", "mct_AbC_09xyz"},
      {"mct_first\nmct_second", "mct_first"},
      {"mct_ alone, then (mct_real-rest)", "mct_real"},
      {"MCT_upper is not one; xmct_inside_a_word", "mct_inside_a_word"},
      {"no token here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(find_mas_token(c.output), c.token) << c.output;

  // Each token becomes three asterisks whatever its length, while the bare prefix at the end
  // stays.
  EXPECT_EQ(redact_mas_tokens("a mct_one b\nmct_two_2\nmct_"), "a *** b\n***\nmct_");
}

TEST(MatrixProvisionNames, DisplayNamesAndDomains) {
  EXPECT_EQ(provision_display_name("kez", "tolvo-slot-2"), "Claude KEZ-2");
  EXPECT_EQ(provision_display_name("kez", "tolvo-slot-12"), "Claude KEZ-12");
  EXPECT_EQ(provision_display_name("kez", "scratch"), "Claude (scratch)");
  EXPECT_EQ(provision_display_name("kez", "slot2"), "Claude (slot2)");  // digits without a hyphen
  EXPECT_EQ(provision_display_name("kez", "slot-"), "Claude (slot-)");
  EXPECT_EQ(provision_display_name("", "tolvo-slot-3"), "Claude (tolvo-slot-3)");
  // Upper case is Unicode's, whatever the locale the user runs in.
  EXPECT_EQ(provision_display_name("jörg", "tolvo-slot-1"), "Claude JÖRG-1");

  const struct {
    std::string in;
    std::string domain;
  } good[] = {
      {"chat.example.org", "chat.example.org"},
      {"https://chat.example.org", "chat.example.org"},
      {"http://chat.example.org/", "chat.example.org"},
      {"https://http://x.org", "x.org"},  // each scheme once, in that order
      {"chat.example.org:8448//", "chat.example.org:8448"},
  };
  for (const auto& c : good) {
    auto domain = homeserver_domain(c.in);
    ASSERT_TRUE(domain) << c.in;
    EXPECT_EQ(*domain, c.domain);
  }
  for (const std::string bad : {"https://chat.example.org/_matrix", "a b", "x.org\n", "ftp://x.org", "\tx"}) {
    EXPECT_FALSE(homeserver_domain(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvo
