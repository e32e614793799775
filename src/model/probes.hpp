// Probes that fill in defaults from the machine: this machine's LAN address and
// the forge repository of the git checkout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/interfaces.hpp"

namespace tolvo {

// The first IPv4 address (dotted decimal) on an interface that is up and not a
// loopback, in the order the system lists them; IPv4-mapped IPv6 addresses
// count as IPv4. Fails with "no non-loopback IPv4 address found".
Result<std::string> lanIP();
// The same choice from a given listing.
Result<std::string> lanIP(const std::vector<InterfaceAddress>& addresses);

// owner/name of the "origin" remote of the checkout in the working directory
// (`git remote get-url origin`).
Result<std::string> repoFromGitRemote();
// The same, with git run in `directory`.
Result<std::string> repoFromGitRemote(const std::string& directory);
// owner/name from a remote URL as git prints it (scp-like, URL or path form).
Result<std::string> repo_from_remote_url(std::string_view remote);

}  // namespace tolvo
