/*
 * Runs `codesearch repos`: resolves the token, fetches the repository list and prints it, stopping
 * at the first error. The host is held by reference, because its value is read when the command
 * runs, not when it is declared.
 */
#include "codesearch/commands.hpp"
#include "codesearch/output.hpp"
#include "codesearch/sourcebot.hpp"
#include "model/tokens.hpp"

namespace tolvo {

void declare_repos_command(cli::Command& repos) {
  const std::string& host = codesearch_host(repos);
  repos.args = cli::ArgRule::no_args();
  repos.run = [&host](cli::Command& command, const std::vector<std::string>&) -> Result<void> {
    auto token = resolveSourcebotToken();
    if (!token) return fail(token.error());
    auto list = sourcebotListRepos(sourcebot_client(), host, *token);
    if (!list) return fail(list.error());
    command.out() << format_repo_list(*list);
    return ok();
  };
}

}  // namespace tolvo
