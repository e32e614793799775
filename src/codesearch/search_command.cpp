/*
 * Runs `codesearch search`: declaring the command sets its help, its one argument and its flags,
 * and the run function later resolves the token, sends the query and prints the formatted reply. A
 * failure at the token or the request returns before any result is printed.
 */
#include <memory>

#include "base/deployment.hpp"
#include "codesearch/commands.hpp"
#include "codesearch/output.hpp"
#include "codesearch/sourcebot.hpp"
#include "model/tokens.hpp"

namespace tolvo {
namespace {

struct SearchFlags {
  std::vector<std::string> repos;
  int matches = 5;
};

std::string search_long_text() {
  return std::string(
             "Search code across repositories indexed by Sourcebot (Zoekt).\n"
             "\n"
             "Token is read from SOURCEBOT_TOKEN or ~/.config/tolvo/sourcebot-token.\n"
             "\n"
             "Examples:\n"
             "  tolvo codesearch search \"func main\"\n"
             "  tolvo codesearch search \"matrixSendMessage\" --repo ") +
         deployment::forgejo_host + "/quarnell/tolvo-mirror\n"
         "  tolvo codesearch search \"TODO\" --matches 20";
}

}  // namespace

void declare_search_command(cli::Command& search) {
  const std::string& host = codesearch_host(search);
  search.long_text = search.keep(search_long_text());
  search.args = cli::ArgRule::exact(1);
  // The command owns the flags, since the run function uses this reference after the declaring
  // function has returned.
  auto& flags = search.own(std::make_unique<SearchFlags>());
  search.flag_string_list("repo", &flags.repos, "restrict search to this repo (may be repeated)");
  search.flag_int("matches", &flags.matches, 5, "max matching chunks per file");
  search.run = [&host, &flags](cli::Command& command, const std::vector<std::string>& args) -> Result<void> {
    auto token = resolveSourcebotToken();
    if (!token) return fail(token.error());
    // args[0] exists because of the exact(1) rule. With --matches 0 the limit is left out of the
    // request body.
    sourcebotSearchRequest request{args[0], flags.repos, flags.matches};
    auto response = sourcebotSearch(sourcebot_client(), host, *token, request);
    if (!response) return fail(response.error());
    command.out() << format_search_results(*response);
    return ok();
  };
}

}  // namespace tolvo
