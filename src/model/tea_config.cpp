/*
 * Finds a token for a host in the tea client's configuration. Each candidate file is read, parsed
 * as YAML and turned into a list of logins, and each login's URL is reduced to a host name to
 * compare with the one asked for. Parsing reports errors in detail, but the lookup at the end
 * treats them as a reason to go on to the next file or login.
 */
#include "model/tea_config.hpp"

#include <boost/url/parse.hpp>

#include "base/yaml.hpp"
#include "model/credentials.hpp"
#include "platform/files.hpp"

namespace tolvo {

namespace {

// A null or missing value reads as "", a scalar as its text; anything else is
// the wrong shape.
Result<std::string> scalar_text(const YamlNode* node, std::string_view what) {
  if (node == nullptr || node->is_null()) return std::string();
  if (!node->is_scalar()) return fail("yaml: " + std::string(what) + " is not a text");
  return node->text;
}

// A null list entry becomes a login with empty fields, not an error. Keys other than url and token
// are not looked at.
Result<teaLogin> login_from(const YamlNode& node) {
  teaLogin login;
  if (node.is_null()) return login;
  if (!node.is_mapping()) return fail("yaml: a login is not a mapping");
  auto url = scalar_text(node.find("url"), "url");
  if (!url) return fail(url.error());
  auto token = scalar_text(node.find("token"), "token");
  if (!token) return fail(token.error());
  login.url = std::move(*url);
  login.token = std::move(*token);
  return login;
}

Result<teaConfig> config_from(const YamlNode& root) {
  teaConfig config;
  if (root.is_null()) return config;
  if (!root.is_mapping()) return fail("yaml: the document is not a mapping");
  const YamlNode* logins = root.find("logins");
  if (logins == nullptr || logins->is_null()) return config;
  if (!logins->is_sequence()) return fail("yaml: logins is not a list");
  for (const auto& item : logins->items) {
    // One malformed login fails the whole file, so the good logins beside it are lost too.
    auto login = login_from(item);
    if (!login) return fail(login.error());
    config.logins.push_back(std::move(*login));
  }
  return config;
}

}  // namespace

Result<teaConfig> parse_tea_config(std::string_view yaml) {
  auto parsed = parse_yaml(yaml);
  // The parser returns either an error or a tree, so std::get below is reached only when a tree is
  // there.
  if (const auto* error = std::get_if<YamlSyntaxError>(&parsed)) {
    return fail("yaml: line " + std::to_string(error->line) + ": " + error->problem);
  }
  return config_from(std::get<YamlNode>(parsed));
}

std::vector<std::string> tea_config_paths(std::string_view home) {
  return {join_clean_path(home, {".config", "tea", "config.yml"}),
          join_clean_path(home, {"Library", "Application Support", "tea", "config.yml"})};
}

std::optional<std::string> url_host_name(std::string_view url) {
  try {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::nullopt;
    // Text such as "forge/team" parses as a relative reference: it is valid but names no host,
    // hence "" and not nullopt.
    if (!parsed->has_authority()) return std::string();
    // An authority ends at "/", "?", "#" or the end: "https://host:port"
    // is not a host followed by the path "port".
    std::string_view path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return std::nullopt;
    // Only digits may follow the host's colon ("host:3000", "host:").
    std::string_view authority = parsed->encoded_authority();
    // User info goes first, because it may hold a colon of its own: "me:pw@host:3000" becomes
    // "host:3000", and the digit check then sees only "3000".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 address is full of colons, so everything up to its bracket is dropped: "[::1]:3000"
    // leaves ":3000".
    if (auto bracket = authority.rfind(']'); bracket != std::string_view::npos) authority.remove_prefix(bracket + 1);
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      for (char c : authority.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
      }
    }
    // Gives an IPv6 host without its brackets, so `host` has to be written without them to match.
    return parsed->host_address();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string tokenFromTeaConfig(std::string_view host) {
  auto home = home_dir();
  if (!home) return {};
  for (const auto& path : tea_config_paths(*home)) {
    auto text = read_file(path);
    if (!text) continue;
    auto config = parse_tea_config(*text);
    // A file that does not parse is passed over like one that cannot be read, and the second path
    // still gets its turn.
    if (!config) continue;
    for (const auto& login : config->logins) {
      auto login_host = url_host_name(login.url);
      if (!login_host) continue;
      // The first login for the host decides, even with an empty token.
      if (*login_host == host) return login.token;
    }
  }
  return {};
}

}  // namespace tolvo
