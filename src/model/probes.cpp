#include "model/probes.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tolvo {
namespace {

// The IPv4 form of an address text: IPv4 as is, IPv4-mapped IPv6 as its last
// four bytes; nullopt for real IPv6 and for text that is no address.
std::optional<std::array<std::uint8_t, 4>> ipv4_of(std::string_view text) {
  std::string address(text.substr(0, text.find('%')));  // no zone
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, address.c_str(), v4.data()) == 1) return v4;
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, address.c_str(), v6.data()) != 1) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (v6[i] != 0) return std::nullopt;
  }
  if (v6[10] != 0xff || v6[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{v6[12], v6[13], v6[14], v6[15]};
}

// A remote in URL form may carry credentials ("https://user:token@host/...").
// They are dropped before the remote is read, so that a token can end up
// neither in the repository name nor in an error text.
std::string without_userinfo(std::string_view remote) {
  const std::size_t scheme_end = remote.find("://");
  if (scheme_end == std::string_view::npos) return std::string(remote);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t authority_end = remote.find('/', host_start);
  const std::string_view authority = remote.substr(host_start, authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(remote);
  std::string out(remote.substr(0, host_start));
  out += remote.substr(host_start + at + 1);
  return out;
}

}  // namespace

Result<std::string> lanIP() {
  auto addresses = list_interface_addresses();
  if (!addresses) return fail(addresses.error());
  return lanIP(*addresses);
}

Result<std::string> lanIP(const std::vector<InterfaceAddress>& addresses) {
  for (const InterfaceAddress& entry : addresses) {
    if (!entry.up || entry.loopback) continue;
    auto v4 = ipv4_of(entry.address);
    if (!v4 || (*v4)[0] == 127) continue;
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." +
           std::to_string((*v4)[2]) + "." + std::to_string((*v4)[3]);
  }
  return fail("no non-loopback IPv4 address found");
}

Result<std::string> repoFromGitRemote() { return repoFromGitRemote(std::string()); }

Result<std::string> repoFromGitRemote(const std::string& directory) {
  Launch launch;
  launch.argv = {"git", "remote", "get-url", "origin"};
  launch.stderr_mode = StderrMode::capture;
  launch.working_directory = directory;
  auto output = run_process(launch);
  if (!output) return fail_wrap("git remote get-url origin", output.error());
  return repo_from_remote_url(output->out);
}

Result<std::string> repo_from_remote_url(std::string_view text) {
  std::string remote = without_userinfo(trim(text));
  if (remote.ends_with(".git")) remote.resize(remote.size() - 4);

  const std::size_t last_slash = remote.rfind('/');
  if (last_slash == std::string::npos) {
    return fail("cannot parse repo from remote URL " + quote(remote));
  }
  const std::string_view prefix = std::string_view(remote).substr(0, last_slash);
  const std::string_view name = std::string_view(remote).substr(last_slash + 1);
  std::string_view owner;
  if (prefix.find(':') != std::string_view::npos && prefix.find('/') == std::string_view::npos) {
    owner = prefix.substr(prefix.rfind(':') + 1);  // scp-like: git@host:owner/name
  } else {
    const std::size_t before = prefix.rfind('/');  // URL forms and paths: the last two elements
    owner = before == std::string_view::npos ? prefix : prefix.substr(before + 1);
  }
  // Neither part holds a "/", so the result always has exactly one.
  return std::string(owner) + "/" + std::string(name);
}

}  // namespace tolvo
