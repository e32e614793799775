/*
 * Tables of literal inputs pin down who gets an answer, first through the parsing functions on
 * their own and then through whole requests put to a policy. A remote address, a Host and other
 * headers go in as text, and a refusal text or nullopt comes out. The tests supply the interface
 * lists and the connection accounts themselves, so the outcome does not hang on the interfaces
 * this machine really has. Where a policy or a request refers to such an object, the object is
 * declared first so that it outlives its user.
 */
#include "platform/caller_policy.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixed_account.hpp"

namespace tolvo {
namespace {

using test_support::another_account;
using test_support::FixedAccount;

// A text that does not parse records a failure but does not end the test. The default address is
// returned instead, so that the caller never dereferences an empty optional.
IpAddress address(std::string_view text) {
  auto parsed = parse_ip_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(CallerPolicyNetworks, MembershipFollowsThePrefix) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are dropped
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"10.200.0.5", "10.200.0.5", true},  // a bare address is that address
      {"10.200.0.5", "10.200.0.4", false},
      {"10.200.0.5/32", "10.200.0.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.9", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8:abcd::/48", "2001:db8:abcd:ffff::1", true},
      {"2001:db8:abcd::/48", "2001:db8:abce::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"2001:DB8::1", "2001:db8::1", true},
      // A caller on a dual-stack socket is written IPv4-mapped and compares as IPv4.
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"::ffff:10.0.0.0/104", "10.3.2.1", true},
      {"::ffff:10.0.0.0/104", "11.3.2.1", false},
  };
  for (const auto& c : cases) {
    auto network = parse_network(c.network);
    // ASSERT leaves the test here, as the next line needs a value. The streamed error() is
    // evaluated only when the check fails, which is the one case where there is an error to read.
    ASSERT_TRUE(network) << c.network << ": " << network.error().message();
    EXPECT_EQ(network->contains(address(c.address)), c.inside) << c.network << " ∋ " << c.address;
  }
}

TEST(CallerPolicyNetworks, BadValuesFailWithTheFlagAndTheReason) {
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"", "not an IPv4 or IPv6 address"},
      {"/8", "not an IPv4 or IPv6 address"},
      {"10.0.0/8", "not an IPv4 or IPv6 address"},
      {"10.0.0.256/8", "not an IPv4 or IPv6 address"},
      {"example.org/24", "not an IPv4 or IPv6 address"},
      {"[fd00::]/8", "not an IPv4 or IPv6 address"},
      {"fe80::1%eth0/64", "not an IPv4 or IPv6 address"},
      {"10.0.0.0/33", "prefix length must be a number from 0 to 32"},
      {"10.0.0.0/", "prefix length must be a number from 0 to 32"},
      {"10.0.0.0/-1", "prefix length must be a number from 0 to 32"},
      {"10.0.0.0/ 8", "prefix length must be a number from 0 to 32"},
      {"10.0.0.0/8/8", "prefix length must be a number from 0 to 32"},
      {"10.0.0.0/0008", "prefix length must be a number from 0 to 32"},
      {"fd00::/129", "prefix length must be a number from 0 to 128"},
  };
  for (const auto& c : cases) {
    // A good network goes first, so the message must quote the value that failed and not simply
    // the first of the list.
    auto parsed = parse_trust_networks({"127.0.0.0/8", c.value});
    ASSERT_FALSE(parsed) << c.value;
    EXPECT_EQ(parsed.error().message(),
              "invalid --trust-network \"" + std::string(c.value) + "\": " + c.error);
  }
  // One value of each family shows that a single list may mix IPv4 and IPv6 networks.
  auto both = parse_trust_networks({"192.0.2.0/24", "2001:db8::/32"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
}

TEST(CallerPolicyAddresses, RemoteAddressesAsTheServerWritesThem) {
  struct Case {
    const char* remote;
    const char* address;  // nullptr: unreadable
  };
  // The port is required and has to fit 16 bits, so 99999 fails. Brackets belong to IPv6 alone:
  // without them "::1:80" cannot be told from a longer address, and around an IPv4 address they
  // are refused.
  const Case cases[] = {
      {"127.0.0.1:54321", "127.0.0.1"},
      {"[::1]:80", "::1"},
      {"[fe80::1]:443", "fe80::1"},
      {"[::ffff:192.0.2.1]:9", "192.0.2.1"},
      {"", nullptr},
      {"127.0.0.1", nullptr},
      {"::1:80", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[::1:80", nullptr},
      {"localhost:80", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:99999", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_remote_address(c.remote);
    if (c.address == nullptr) {
      EXPECT_FALSE(parsed) << c.remote;
    } else {
      ASSERT_TRUE(parsed) << c.remote;
      EXPECT_EQ(*parsed, address(c.address)) << c.remote;
    }
  }
  EXPECT_TRUE(is_loopback(address("127.0.0.1")));
  EXPECT_TRUE(is_loopback(address("127.200.3.4")));
  EXPECT_TRUE(is_loopback(address("::1")));
  EXPECT_TRUE(is_loopback(address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(address("128.0.0.1")));
  EXPECT_FALSE(is_loopback(address("::2")));
  EXPECT_FALSE(is_loopback(address("::")));
}

TEST(CallerPolicyHost, OnlyAddressLiteralsAndLocalhost) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:18081", true},
      {"192.0.2.7:19999", true},
      {"[::1]", true},
      {"[::1]:18081", true},
      {"[2001:db8::7]:80", true},
      {"localhost", true},
      {"localhost:18081", true},
      {"LocalHost:1", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:18081", false},
      {"localhost.evil.example", false},
      {"localhost.", false},
      {"127.0.0.1.nip.io", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      {"127.1", false},
      {"::1", false},  // IPv6 only in brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"[fe80::1%25eth0]", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.1: 80", false},
      {" 127.0.0.1", false},
      {"user@127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_is_address_or_localhost(c.host), c.allowed) << '"' << c.host << '"';
  }
}

TEST(CallerPolicyHost, TheNameOfTheServicesOwnUrlIsAnsweredToo) {
  struct Url {
    const char* url;
    // The expected name is in lower case; nullopt stands for a URL with an IP literal, which needs
    // no registering because literals are answered anyway, and for text that is no URL.
    std::optional<std::string> name;
  };
  const Url urls[] = {
      {"http://Workstation.LAN:19999/wakeup", "workstation.lan"},
      {"https://relay-target.example/wakeup", "relay-target.example"},
      {"http://192.0.2.7:19999/wakeup", std::nullopt},
      {"http://[2001:db8::7]:19999/wakeup", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& u : urls) EXPECT_EQ(url_host_name_of(u.url), u.name) << u.url;

  // The empty interface list plays no part in the outcome, since the requests below are judged for
  // Callers::anyone.
  const CallerPolicy policy({.trusted = {},
                             .addresses = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); },
                             .host_names = {"workstation.lan"}});
  struct Case {
    const char* host;
    bool answered;
  };
  // The registered name has to match as a whole: a longer name that begins or ends with it is
  // refused, and so is its first label alone. The port follows the same rules as for literals.
  const Case cases[] = {
      {"workstation.lan", true},          {"WORKSTATION.lan:19999", true},
      {"127.0.0.1:19999", true},          {"workstation.lan.evil.example", false},
      {"evil.workstation.lan", false},    {"workstation.lan:", false},
      {"workstation.lan:1:2", false},     {"workstation", false},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.remote_address = "127.0.0.1:5";
    request.headers = {{"Host", c.host}};
    // With Callers::anyone the caller's address is not judged, and Host is the only header, so a
    // refusal can come only from the host check. No refusal text means the request is answered.
    EXPECT_EQ(!policy.refusal(request, Callers::anyone), c.answered) << c.host;
  }
}

// Builds a request without setting `peer`; tests that care about the account behind the connection
// point it at one afterwards.
HttpRequest request_from(std::string remote, Headers headers) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/slots";
  request.remote_address = std::move(remote);
  request.headers = std::move(headers);
  return request;
}

// The interface list comes from a variable the test changes, as DHCP would.
struct ChangingInterfaces {
  std::vector<std::string> now{"127.0.0.1", "192.0.2.10", "fe80::10"};
  // Counts how often the policy asks for the list, which is how the refresh test tells a cached
  // decision from a new listing.
  std::atomic<int> reads{0};
  // The returned function keeps a pointer to this object, so the object must live longer than the
  // policy that holds the function. Each call hands out a copy of `now` as it stands at that
  // moment.
  CallerPolicy::AddressSource source() {
    return [this]() -> Result<std::vector<std::string>> {
      ++reads;
      return now;
    };
  }
};

TEST(CallerPolicyCallers, RoutesForThisMachineAnswerItsAddressesAndTrustedNetworks) {
  ChangingInterfaces interfaces;
  auto trusted = parse_trust_networks({"198.51.100.0/24", "2001:db8:1::/48"});
  ASSERT_TRUE(trusted);
  const CallerPolicy policy({.trusted = *trusted, .addresses = interfaces.source()});
  struct Case {
    const char* remote;
    bool this_machine_answered;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", true},
      {"127.9.9.9:4000", true},
      {"[::1]:4000", true},
      {"192.0.2.10:4000", true},   // an interface address: an agent calling back
      {"[fe80::10]:4000", true},
      {"192.0.2.11:4000", false},  // a neighbour on the LAN
      {"[fe80::11]:4000", false},
      {"198.51.100.77:4000", true},  // trusted
      {"198.51.101.77:4000", false},
      {"[2001:db8:1:2::3]:4000", true},
      {"[2001:db8:2::3]:4000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Any account of this machine: these routes never ask whose it is.
    const FixedAccount account(another_account());
    // The Host is one the browser checks accept, so whatever refusal follows comes from the caller
    // check.
    auto request = request_from(c.remote, {{"Host", "127.0.0.1:18081"}});
    request.peer = &account;
    const auto refusal = policy.refusal(request, Callers::this_machine);
    EXPECT_EQ(!refusal, c.this_machine_answered) << c.remote;
    if (refusal) {
      EXPECT_EQ(*refusal, "forbidden: this endpoint answers only this machine");
    }
    // The same request, stranger or not, is answered on a route for anyone.
    EXPECT_EQ(policy.refusal(request, Callers::anyone), std::nullopt) << c.remote;
    // Checked after both calls, so neither kind of route may have looked up the account.
    EXPECT_EQ(account.asked, 0) << c.remote;
  }
}

// Every account of this machine has its addresses: the operator is the
// service's own account, root, or a trusted network, where no account can be
// known. Whose a connection is counts only for this machine's addresses.
TEST(CallerPolicyCallers, TheOperatorIsTheServicesOwnAccountOrRootOrATrustedNetwork) {
  ChangingInterfaces interfaces;
  // The trusted network holds one of this machine's addresses.
  auto trusted = parse_trust_networks({"198.51.100.0/24", "192.0.2.0/24"});
  ASSERT_TRUE(trusted);
  const CallerPolicy policy({.trusted = *trusted, .addresses = interfaces.source()});
  const std::optional<uid_t> own = ::geteuid();
  // This has to differ from both the service's account and root, or the rows that expect `not_own`
  // could not hold.
  const std::optional<uid_t> other = another_account();
  const std::string elsewhere = "forbidden: this endpoint answers only this machine";
  const std::string not_own = "forbidden: this endpoint answers only the service's own account";
  struct Case {
    const char* remote;
    std::optional<uid_t> account;  // as the kernel tells it
    bool asked;                    // whether the account is looked up
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", own, true, std::nullopt},
      {"127.0.0.1:4000", 0, true, std::nullopt},
      {"127.0.0.1:4000", other, true, not_own},
      {"127.0.0.1:4000", std::nullopt, true, not_own},  // not found: refused
      {"[::1]:4000", other, true, not_own},
      {"[::ffff:127.0.0.1]:4000", other, true, not_own},
      {"[fe80::10]:4000", own, true, std::nullopt},
      {"[fe80::10]:4000", other, true, not_own},
      {"192.0.2.10:4000", other, true, not_own},  // this machine, though in a trusted network
      {"192.0.2.11:4000", std::nullopt, false, std::nullopt},
      {"198.51.100.77:4000", std::nullopt, false, std::nullopt},
      {"203.0.113.5:4000", own, false, elsewhere},
      {"", own, false, elsewhere},
  };
  for (const auto& c : cases) {
    const FixedAccount account(c.account);
    auto request = request_from(c.remote, {{"Host", "127.0.0.1:18081"}});
    request.peer = &account;
    const std::string name = std::string(c.remote) + " as " + (c.account ? std::to_string(*c.account) : "unknown");
    EXPECT_EQ(policy.refusal(request, Callers::the_operator), c.refusal) << name;
    // is_operator must agree with the refusal for the same caller; the headers here pass the
    // browser checks, so the two cannot differ on their account.
    EXPECT_EQ(policy.is_operator(request), !c.refusal) << name;
    // Only zero or more than zero is compared, because both calls above ran against the same
    // account object.
    EXPECT_EQ(account.asked > 0, c.asked) << name;
  }
  // A request that came over no connection has no account to show.
  const auto bare = request_from("127.0.0.1:4000", {{"Host", "127.0.0.1"}});
  EXPECT_FALSE(policy.is_operator(bare));
}

TEST(CallerPolicyCallers, BrowserRequestsAreRefusedOnEveryRouteFromEveryCaller) {
  const CallerPolicy policy({.trusted = {}, .addresses = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); }});
  struct Case {
    Headers headers;
    const char* refusal;  // nullptr: answered
  };
  // For Origin the mere presence counts, so "null" and an empty value are refused as well. For
  // Sec-Fetch-Site only "none" and "same-origin" pass, so an empty value does not. Header names
  // match in any case, and a second Host is refused even when the first one is fine.
  const Case cases[] = {
      {{{"Host", "127.0.0.1:1"}}, nullptr},
      {{{"Host", "localhost"}, {"User-Agent", "curl/8"}}, nullptr},
      {{{"Host", "127.0.0.1:1"}, {"Origin", "http://evil.example"}},
       "forbidden: requests with an Origin header are not answered"},
      {{{"origin", "null"}, {"Host", "127.0.0.1"}},
       "forbidden: requests with an Origin header are not answered"},
      {{{"Host", "127.0.0.1"}, {"ORIGIN", ""}}, "forbidden: requests with an Origin header are not answered"},
      {{{"Host", "rebound.evil.example:18081"}}, "forbidden: Host must be an IP address or localhost"},
      {{{"host", "LOCALHOST.evil.example"}}, "forbidden: Host must be an IP address or localhost"},
      {{}, "forbidden: no Host header"},
      {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, "forbidden: more than one Host header"},
      // A plain GET from another site's page: no Origin, but this.
      {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}}, "forbidden: cross-site requests are not answered"},
      {{{"sec-fetch-site", "same-site"}, {"Host", "127.0.0.1"}}, "forbidden: cross-site requests are not answered"},
      {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", ""}}, "forbidden: cross-site requests are not answered"},
      {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "none"}}, nullptr},
      {{{"Host", "127.0.0.1"}, {"SEC-FETCH-SITE", "same-origin"}}, nullptr},
  };
  // The service's own account lets loopback requests pass on operator routes, so that there too
  // only the headers decide.
  const FixedAccount own(::geteuid());
  for (const auto& c : cases) {
    for (const char* remote : {"127.0.0.1:5", "203.0.113.5:5"}) {
      for (Callers callers : {Callers::anyone, Callers::this_machine, Callers::the_operator}) {
        auto request = request_from(remote, c.headers);
        request.peer = &own;
        const auto refusal = policy.refusal(request, callers);
        if (c.refusal != nullptr) {
          EXPECT_EQ(refusal, std::optional<std::string>(c.refusal)) << remote;
        } else if (callers == Callers::anyone || std::string_view(remote).starts_with("127.")) {
          EXPECT_EQ(refusal, std::nullopt) << remote;
        }
      }
    }
  }
}

TEST(CallerPolicyCallers, AnAddressGainedOrLostCountsAfterTheRefreshPeriod) {
  ChangingInterfaces interfaces;
  // A period of zero makes the list stale at once, so each decision below sees `now` as it has
  // just been changed.
  const CallerPolicy fresh({.trusted = {}, .addresses = interfaces.source(), .refresh = std::chrono::milliseconds(0)});
  EXPECT_FALSE(fresh.admits(address("10.200.0.1")));
  interfaces.now.push_back("10.200.0.1");  // a lease arrives
  EXPECT_TRUE(fresh.admits(address("10.200.0.1")));
  interfaces.now = {"127.0.0.1"};  // and goes
  EXPECT_FALSE(fresh.admits(address("10.200.0.1")));
  EXPECT_FALSE(fresh.admits(address("192.0.2.10")));

  // Within the period the list is read once however many strangers call,
  // and loopback and trusted callers never need it.
  ChangingInterfaces slow_interfaces;
  auto trusted = parse_trust_networks({"198.51.100.0/24"});
  ASSERT_TRUE(trusted);
  // An hour is far longer than the test runs, so a list once read stays in use to the end.
  const CallerPolicy slow(
      {.trusted = *trusted, .addresses = slow_interfaces.source(), .refresh = std::chrono::hours(1)});
  EXPECT_TRUE(slow.admits(address("127.0.0.1")));
  EXPECT_TRUE(slow.admits(address("198.51.100.1")));
  EXPECT_EQ(slow_interfaces.reads, 0);
  // The first stranger causes the one listing, and the other 49 are refused from the cached list.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(slow.admits(address("203.0.113.1")));
  // This address is admitted from the list that the strangers caused to be read.
  EXPECT_TRUE(slow.admits(address("192.0.2.10")));
  EXPECT_EQ(slow_interfaces.reads, 1);
}

TEST(CallerPolicyCallers, AFailedListingKeepsTheLastList) {
  bool failing = false;
  // The source refers to the local `failing`, so the test can make later listings fail. The zero
  // period ensures that they are attempted.
  const CallerPolicy policy({.trusted = {},
                             .addresses =
                                 [&]() -> Result<std::vector<std::string>> {
                                   if (failing) return fail("route ip+net: no netlink");
                                   return std::vector<std::string>{"192.0.2.10"};
                                 },
                             .refresh = std::chrono::milliseconds(0)});
  EXPECT_TRUE(policy.admits(address("192.0.2.10")));
  failing = true;
  // The listing fails now, yet the address learned before still counts, so a passing error does
  // not lock out this machine's own callers.
  EXPECT_TRUE(policy.admits(address("192.0.2.10")));
  // Keeping the old list must not widen it: an address that was never listed stays refused.
  EXPECT_FALSE(policy.admits(address("192.0.2.11")));
}

}  // namespace
}  // namespace tolvo
