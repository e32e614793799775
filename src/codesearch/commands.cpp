#include "codesearch/commands.hpp"

#include <memory>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"

namespace tolvo {

void add_codesearch_commands(cli::Command& root) {
  cli::Command& codesearch = root.add("codesearch", "Search code via Sourcebot");
  auto& host = codesearch.own(std::make_unique<std::string>());
  codesearch.persistent_flag_string("host", &host, deployment::sourcebot_host, "Sourcebot hostname");
  config::bind(codesearch, "host", config::Setting::sourcebot_url, config::Form::host);
  add_repos_command(codesearch, host);
  add_search_command(codesearch, host);
}

}  // namespace tolvo
