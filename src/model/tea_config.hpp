// What we read of the `tea` command-line client's configuration: its
// forge logins, from which a Forgejo token is taken for a host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvo {

struct teaLogin {
  std::string url;
  std::string token;
};

struct teaConfig {
  std::vector<teaLogin> logins;
};

// Reads the `logins` list of a tea configuration file; every other key is
// ignored. Fails when the text is not YAML or the list has the wrong shape.
Result<teaConfig> parse_tea_config(std::string_view yaml);

// The two places tea keeps its configuration, in the order they are read.
std::vector<std::string> tea_config_paths(std::string_view home);

// The host name of `url` without port or IPv6 brackets; nullopt when the URL
// does not parse. A text without a scheme has no host ("").
std::optional<std::string> url_host_name(std::string_view url);

// The token of the first login whose URL names `host` exactly (case matters),
// even when that token is empty; "" when none matches or nothing is readable.
std::string tokenFromTeaConfig(std::string_view host);

}  // namespace tolvo
