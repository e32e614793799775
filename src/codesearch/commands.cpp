/*
 * Attaches the `codesearch` group to the root from static tables, and gives its subcommands access
 * to the --host value they share. The group owns that string, and a subcommand reaches it by
 * looking the flag up by name.
 */
#include "codesearch/commands.hpp"

#include <memory>
#include <variant>

#include "base/deployment.hpp"
#include "cli/flag.hpp"
#include "config/flag_binding.hpp"

namespace tolvo {
namespace {

// --host belongs to the group: it may come before or after the command name.
void declare_codesearch_group(cli::Command& codesearch) {
  auto& host = codesearch.own(std::make_unique<std::string>());
  codesearch.persistent_flag_string("host", &host, deployment::sourcebot_host, "Sourcebot hostname");
  config::bind(codesearch, "host", config::Setting::sourcebot_url, config::Form::host);
}

constexpr cli::CommandSpec codesearch_commands[] = {
    {"repos", "List repositories indexed by Sourcebot", declare_repos_command},
    {"search <query>", "Search code across indexed repositories", declare_search_command},
};

constexpr cli::CommandSpec codesearch_groups[] = {
    {"codesearch", "Search code via Sourcebot", declare_codesearch_group, codesearch_commands},
};

}  // namespace

void add_codesearch_commands(cli::Command& root) { root.add(codesearch_groups); }

// The command must sit under the codesearch group, whose flag holds a std::string pointer;
// std::get throws for another target type.
const std::string& codesearch_host(const cli::Command& command) {
  return *std::get<std::string*>(command.find_flag("host")->target);
}

}  // namespace tolvo
