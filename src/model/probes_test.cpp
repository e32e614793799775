#include "model/probes.hpp"

#include <arpa/inet.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

InterfaceAddress up(std::string name, std::string address) {
  const bool ipv4 = address.find(':') == std::string::npos;
  return {std::move(name), std::move(address), ipv4, false, true};
}
InterfaceAddress down(std::string name, std::string address) {
  InterfaceAddress entry = up(std::move(name), std::move(address));
  entry.up = false;
  return entry;
}
InterfaceAddress loopback(std::string address) {
  InterfaceAddress entry = up("lo", std::move(address));
  entry.loopback = true;
  return entry;
}

struct LanCase {
  std::string name;
  std::vector<InterfaceAddress> addresses;
  std::string expected;  // address, or the error text
  bool ok = true;
};

TEST(LanIPTest, ChoosesTheFirstSuitableAddress) {
  const std::string none = "no non-loopback IPv4 address found";
  const std::vector<LanCase> cases = {
      {"skips loopback and IPv6-only interfaces",
       {loopback("127.0.0.1"), loopback("::1"), up("eth0", "fe80::1"), up("eth0", "fd00::2"),
        up("eth1", "192.168.1.20")},
       "192.168.1.20"},
      {"skips interfaces that are down", {down("eth0", "10.0.0.7"), up("eth1", "10.0.0.8")},
       "10.0.0.8"},
      {"first wins, even link-local", {up("eth0", "169.254.3.4"), up("eth1", "192.168.1.20")},
       "169.254.3.4"},
      {"IPv4-mapped IPv6 counts as IPv4", {up("eth0", "2001:db8::1"), up("eth0", "::ffff:10.1.2.3")},
       "10.1.2.3"},
      {"a loopback interface is skipped whatever its address", {loopback("10.9.9.9")}, none, false},
      {"loopback addresses on an up interface are skipped",
       {up("eth0", "127.0.0.2"), up("eth0", "::ffff:127.0.0.1"), up("eth0", "::1")}, none, false},
      {"unreadable and empty addresses are skipped", {up("eth0", ""), up("eth0", "garbage")}, none,
       false},
      {"nothing listed", {}, none, false},
  };
  for (const LanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ip = lanIP(c.addresses);
    if (c.ok) {
      ASSERT_TRUE(ip.has_value()) << ip.error().message();
      EXPECT_EQ(*ip, c.expected);
    } else {
      ASSERT_FALSE(ip.has_value()) << *ip;
      EXPECT_EQ(ip.error().message(), c.expected);
    }
  }
}

// Listing interfaces sends nothing; the machine running the tests has a
// network interface with an IPv4 address.
TEST(LanIPTest, FindsAnAddressOfThisMachine) {
  auto ip = lanIP();
  ASSERT_TRUE(ip.has_value()) << ip.error().message();
  in_addr parsed{};
  ASSERT_EQ(inet_pton(AF_INET, ip->c_str(), &parsed), 1) << *ip;
  EXPECT_FALSE(ip->starts_with("127.")) << *ip;
}

class GitRemoteTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  static void git(const std::string& directory, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", directory});
    auto done = run_process({std::move(args), std::nullopt, StderrMode::capture, ""});
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  test_support::TempDir scratch_{"tolvo-probes"};
  const std::filesystem::path root_ = scratch_.path();
};

struct RemoteCase {
  std::string remote;
  std::string expected;  // owner/name, or the error text
  bool ok = true;
};

TEST_F(GitRemoteTest, ReadsOwnerAndNameFromTheOriginRemote) {
  const std::string repo = (root_ / "checkout").string();
  git(root_.string(), {"init", "-q", repo});
  const std::vector<RemoteCase> cases = {
      {"https://host/quarnell/tolvo.git", "quarnell/tolvo"},
      {"https://host/quarnell/tolvo", "quarnell/tolvo"},
      {"git@host:quarnell/tolvo.git", "quarnell/tolvo"},
      {"ssh://git@host:2222/quarnell/tolvo", "quarnell/tolvo"},
      {"/srv/git/quarnell/tolvo", "quarnell/tolvo"},
      {"https://host/group/sub/tolvo", "sub/tolvo"},
      {"https://host/quarnell/tolvo.GIT", "quarnell/tolvo.GIT"},
      {"https://bot:s3cr3t-token@host/quarnell/tolvo.git", "quarnell/tolvo"},
      // Credentials never become part of the result.
      {"https://s3cr3t-token@host/tolvo", "host/tolvo"},
      {"git@host:tolvo", "cannot parse repo from remote URL \"git@host:tolvo\"", false},
  };
  for (const RemoteCase& c : cases) {
    SCOPED_TRACE(c.remote);
    git(repo, {"config", "remote.origin.url", c.remote});
    auto found = repoFromGitRemote(repo);
    if (c.ok) {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, c.expected);
    } else {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().message(), c.expected);
    }
  }
}

TEST_F(GitRemoteTest, FailsWithGitsExitStatus) {
  const std::string repo = (root_ / "checkout").string();
  git(root_.string(), {"init", "-q", repo});
  auto no_origin = repoFromGitRemote(repo);
  ASSERT_FALSE(no_origin.has_value());
  EXPECT_EQ(no_origin.error().message(), "git remote get-url origin: exit status 2");

  auto no_checkout = repoFromGitRemote(root_.string());
  ASSERT_FALSE(no_checkout.has_value());
  EXPECT_TRUE(no_checkout.error().message().starts_with("git remote get-url origin: exit status "))
      << no_checkout.error().message();
}

}  // namespace
}  // namespace tolvo
