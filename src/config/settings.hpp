// The settings an installation configures once instead of on every command
// line: what each is called in the configuration file and the environment,
// what its values look like, and the build's default.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvo::config {

enum class Setting { relay_url, forgejo_url, matrix_homeserver, sourcebot_url, repo, dispatcher_port, slots };

// What a value must look like.
enum class Kind {
  url,        // http:// or https:// with a host; trailing slashes dropped
  repo,       // owner/name
  port,       // 1 to 65535
  slot_list,  // name=URL texts; in the environment separated by blanks
};

struct SettingInfo {
  Setting setting;
  std::string_view key;  // in the file
  std::string_view env;  // the environment variable
  Kind kind;
  std::string build_default;  // empty: none (slots)
  std::string_view meaning;        // one line for `config show` and the man pages
};

// Every setting, in the order `config show` lists them.
std::span<const SettingInfo> all_settings();
const SettingInfo& info(Setting setting);
// nullptr for a key that names no setting.
const SettingInfo* find_setting(std::string_view key);

// Checks the texts of one value and gives them in the form the commands take
// (a URL without trailing slashes). A single-valued setting has one text.
Result<std::vector<std::string>> check_value(const SettingInfo& setting, std::vector<std::string> texts);

// `text` with the password of any URL in it replaced by "***"
// ("https://bot:***@relay.example/").
std::string mask_secrets(std::string_view text);

// "host" or "host:port" of an http(s) URL; empty when there is none.
std::string url_authority(std::string_view url);

}  // namespace tolvo::config
