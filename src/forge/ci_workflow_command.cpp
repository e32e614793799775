// tolvo ci workflow list | run <workflow-file>
#include <memory>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "base/text.hpp"
#include "forge/commands.hpp"
#include "forge/workflows.hpp"
#include "model/tokens.hpp"

namespace tolvo {
namespace {

constexpr const char* run_long_text =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).\n"
    "\n"
    "Examples:\n"
    "  tolvo ci workflow run publish-homebrew-packages.yml\n"
    "  tolvo ci workflow run ci.yml --ref feat/my-branch";

// Shared by both subcommands; `list` declares no --ref and leaves `ref` empty.
struct WorkflowFlags {
  std::string host;
  std::string repo;
  std::string ref;
};

// Keeps the defaults and settings of the two subcommands the same. The bindings refer to the flags
// by name, so a renamed flag must change in both places.
void add_repo_flags(cli::Command& command, WorkflowFlags& flags) {
  command.flag_string("host", &flags.host, deployment::forgejo_host, "Forgejo hostname");
  command.flag_string("repo", &flags.repo, deployment::repo, "repo in owner/name form");
  config::bind(command, "host", config::Setting::forgejo_url, config::Form::host);
  config::bind(command, "repo", config::Setting::repo);
}

// Called from inside the callbacks and not while the commands are declared, because the token
// depends on the host, which is known only after the flags are parsed.
Result<forgejoClient> client_for(const WorkflowFlags& flags) {
  auto token = resolveToken(flags.host);
  if (!token) return fail(token.error());
  return forgejoClient{flags.host, flags.repo, std::move(*token)};
}

}  // namespace

void declare_ci_workflow_list_command(cli::Command& list) {
  // The command owns the struct, since the lambda below captures it by reference and is called
  // after this function ends.
  auto& list_flags = list.own(std::make_unique<WorkflowFlags>());
  add_repo_flags(list, list_flags);
  // The return type is written out because the returns mix fail, fail_wrap and ok, which rely on a
  // declared Result to convert to.
  list.run = [&list_flags](cli::Command& command, const std::vector<std::string>&) -> Result<void> {
    auto client = client_for(list_flags);
    if (!client) return fail(client.error());
    auto files = listWorkflows(*client);
    if (!files) return fail_wrap("listing workflows", files.error());
    printWorkflows(command.out(), *files);
    return ok();
  };
}

void declare_ci_workflow_run_command(cli::Command& run) {
  run.long_text = run_long_text;
  // Exactly one argument is what makes args[0] below valid without a check of its own.
  run.args = cli::ArgRule::exact(1);
  auto& run_flags = run.own(std::make_unique<WorkflowFlags>());
  add_repo_flags(run, run_flags);
  run.flag_string("ref", &run_flags.ref, "main", "git ref (branch, tag, or SHA) to run the workflow on");
  run.run = [&run_flags](cli::Command& command, const std::vector<std::string>& args) -> Result<void> {
    auto client = client_for(run_flags);
    if (!client) return fail(client.error());
    // The confirmation further down is printed only when the dispatch succeeded; a refusal leaves
    // through this return with its cause wrapped.
    if (auto sent = dispatchWorkflow(*client, args[0], run_flags.ref); !sent) {
      return fail_wrap("dispatching workflow", sent.error());
    }
    command.out() << "Dispatched " << args[0] << " on ref " << quote(run_flags.ref) << "\n";
    return ok();
  };
}

}  // namespace tolvo
