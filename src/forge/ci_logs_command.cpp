/*
 * Carries out `ci logs` by going from the narrowest request to the widest: the log of one task,
 * then one run, then a list of runs for a pull request, a branch or main. The token is resolved
 * before any of these. Runs and tasks come from the API through forgejoClient, log text comes
 * through TaskLogSource, and print_run_tasks brings the two together. The flag values live in a
 * struct owned by the command, which the callback reads when the command runs.
 */
#include "forge/ci_logs_command.hpp"

#include <memory>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "forge/ci_format.hpp"
#include "forge/ci_runs.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/task_logs.hpp"
#include "model/tokens.hpp"

namespace tolvo {
namespace {

constexpr const char* logs_long_text =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
    "kubectl context must have access to the Forgejo pod.\n"
    "\n"
    "Examples:\n"
    "  tolvo ci logs --pr 42              # list runs for a PR\n"
    "  tolvo ci logs --branch feat/foo    # list push-event runs for a branch\n"
    "  tolvo ci logs --run 862            # list tasks for run 862\n"
    "  tolvo ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
    "  tolvo ci logs --task 1326 --logs   # print logs for a specific task";

// With --logs, a task whose log cannot be read is reported on `err` and the loop goes on, so the
// result is success even then. Failing to list the tasks is what makes this function fail.
Result<void> print_run_tasks(const CiLogsFlags& flags, const forgejoClient& client, const TaskLogSource& source,
                             std::ostream& out, std::ostream& err) {
  auto tasks = tasksForRun(client, flags.run);
  if (!tasks) return fail_wrap("fetching tasks", tasks.error());
  // A run number that matches nothing also ends here, because tasksForRun answers with an empty
  // list and not with an error.
  if (tasks->empty()) {
    out << "no tasks found for run " << flags.run << "\n";
    return ok();
  }
  if (flags.logs) {
    for (const auto& task : *tasks) {
      out << "=== Task " << task.ID << ": " << task.Name << " [" << task.Status << "] ===\n";
      out.flush();  // before kubectl's own messages on standard error
      auto log = fetchTaskLogs(source, flags.repo, task.ID);
      if (log) {
        // A failed copy is stored back into `log`, so the check below reports fetch and copy
        // failures alike. Part of the text may already have been written by then.
        if (auto copied = log->copy_to(out); !copied) log = fail(copied.error());
      }
      if (!log) {
        // Pushes out the task's heading and partial log first, so that on a shared terminal the
        // error appears below the task it belongs to.
        out.flush();
        err << "  error fetching logs: " << log.error().message() << "\n";
        continue;
      }
      out << "\n";
    }
    return ok();
  }
  // The heading is a bonus: if the lookup fails, its error is dropped and the task table is
  // printed without it.
  if (auto run = runByIndex(client, flags.run)) {
    out << "Run " << flags.run << ": " << run->Status << " [" << run->PrettyRef << "] " << run->Title << "\n\n";
  }
  out << format_task_list(*tasks);
  out << "\nUse --run " << flags.run << " --logs to print all logs, or --task <TASK_ID> --logs for one task.\n";
  return ok();
}

}  // namespace

Result<void> run_ci_logs(const CiLogsFlags& flags, std::ostream& out, std::ostream& err) {
  auto token = resolveToken(flags.host);
  if (!token) return fail(token.error());
  forgejoClient client{flags.host, flags.repo, *token};
  const TaskLogSource source{flags.ns, flags.deployment, flags.container, flags.log_prefix};

  // Zero means the flag was not given. --task takes this path only together with --logs; alone it
  // falls through to the choices below.
  if (flags.task != 0 && flags.logs) {
    auto log = fetchTaskLogs(source, flags.repo, flags.task);
    if (!log) return fail(log.error());
    return log->copy_to(out);
  }

  std::string branch = flags.branch;
  // A branch given with --pr is used as it stands and saves the request for the pull request's
  // head.
  if (flags.pr > 0 && branch.empty()) {
    auto head = prBranch(client, flags.pr);
    if (!head) return fail_wrap("fetching PR", head.error());
    branch = *head;
  }

  if (flags.run != 0) return print_run_tasks(flags, client, source, out, err);

  // Starts as an empty list so that there is a Result to assign to; each of the three branches
  // below replaces it.
  Result<std::vector<workflowRun>> runs = std::vector<workflowRun>{};
  if (flags.pr > 0) {
    out << "PR #" << flags.pr << " \u2192 branch: " << branch << "\n\n";
    runs = runsForPR(client, flags.pr, branch);
  } else if (!flags.branch.empty()) {
    runs = runsForBranch(client, flags.branch);
  } else {
    runs = runsForBranch(client, "main");
  }
  if (!runs) return fail_wrap("fetching runs", runs.error());
  if (runs->empty()) {
    out << "no runs found\n";
    return ok();
  }
  out << format_runs(*runs);
  out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return ok();
}

void declare_ci_logs_command(cli::Command& logs) {
  logs.long_text = logs_long_text;
  // The command takes ownership because the callback set below keeps a reference to the struct and
  // runs after this function has returned; a local struct would be gone by then.
  auto& flags = logs.own(std::make_unique<CiLogsFlags>());
  logs.flag_string("host", &flags.host, deployment::forgejo_host, "Forgejo hostname");
  logs.flag_string("repo", &flags.repo, deployment::repo, "repo in owner/name form");
  config::bind(logs, "host", config::Setting::forgejo_url, config::Form::host);
  config::bind(logs, "repo", config::Setting::repo);
  logs.flag_string("namespace", &flags.ns, "dev", "Kubernetes namespace of the Forgejo pod");
  logs.flag_string("deployment", &flags.deployment, "forgejo", "Deployment name for kubectl exec");
  logs.flag_string("container", &flags.container, "forgejo", "Container name inside the pod");
  logs.flag_string("log-prefix", &flags.log_prefix, "/data/gitea/actions_log",
                   "path prefix in pod where action logs are stored");
  logs.flag_int("pr", &flags.pr, 0, "PR number");
  logs.flag_string("branch", &flags.branch, "", "branch name (push-event runs only)");
  logs.flag_int64("run", &flags.run, 0, "run index (user-visible number)");
  logs.flag_int64("task", &flags.task, 0, "task (job) ID");
  logs.flag_bool("logs", &flags.logs, false, "fetch and print logs for selected task(s)");
  logs.run = [&flags](cli::Command& command, const std::vector<std::string>&) {
    return run_ci_logs(flags, command.out(), command.err());
  };
}

}  // namespace tolvo
