#include <algorithm>
#include <memory>
#include <optional>

#include "base/text.hpp"
#include "config/commands.hpp"

namespace tolvo {
namespace config {

constexpr const char* show_long_text =
    "Prints every setting with the value a command uses when no flag is given,\n"
    "and where that value comes from: an environment variable, a line of a\n"
    "configuration file, or the build's default. Passwords in URLs are masked.\n"
    "\n"
    "Files: TOLVO_CONFIG when set (empty: no file), otherwise\n"
    "~/.config/tolvo/config.yaml, then /etc/tolvo/config.yaml. A flag on the\n"
    "command line always wins.";

Result<void> show(const Configuration& configuration, std::ostream& out) {
  struct Row {
    std::string key, value, origin;
  };
  std::vector<Row> rows;
  std::optional<Error> first_error;
  for (const SettingInfo& setting : all_settings()) {
    auto resolved = configuration.resolve(setting.setting);
    if (!resolved) {
      rows.push_back({std::string(setting.key), "(invalid)", resolved.error().message()});
      if (!first_error) first_error = resolved.error();
      continue;
    }
    std::vector<std::string> shown;
    for (const auto& value : resolved->values) shown.push_back(mask_secrets(value));
    const std::string value = shown.empty() ? "(none)" : join(shown, " ");
    rows.push_back({std::string(setting.key), value, resolved->origin});
  }
  std::size_t key_width = 0, value_width = 0;
  for (const auto& row : rows) {
    key_width = std::max(key_width, char_count(row.key));
    value_width = std::max(value_width, char_count(row.value));
  }
  for (const auto& row : rows) {
    out << pad_right(row.key, key_width + 2) << pad_right(row.value, value_width + 2) << row.origin << "\n";
  }
  out << "\n";
  for (const auto& file : configuration.files()) out << "file " << file.path << ": " << file.state << "\n";
  if (configuration.files().empty()) out << "no configuration file (TOLVO_CONFIG is empty)\n";
  if (first_error) return fail(*first_error);
  return ok();
}

}  // namespace config

namespace {

void declare_config_show_command(cli::Command& show) {
  show.long_text = config::show_long_text;
  show.args = cli::ArgRule::no_args();
  show.run = [](cli::Command& command, const std::vector<std::string>&) {
    return config::show(config::process_configuration(), command.out());
  };
}

constexpr cli::CommandSpec config_commands[] = {
    {"show", "Print every setting, its value and where it came from", declare_config_show_command},
};

constexpr cli::CommandSpec config_groups[] = {
    {"config", "Show tolvo's settings and where they come from", nullptr, config_commands},
};

}  // namespace

void add_config_commands(cli::Command& root) { root.add(config_groups); }

}  // namespace tolvo
