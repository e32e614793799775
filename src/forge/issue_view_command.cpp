// tolvo issue view [repo] <issue>
#include <memory>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "forge/commands.hpp"
#include "forge/issues.hpp"
#include "model/tokens.hpp"

namespace tolvo {
namespace {

constexpr const char* view_long_text =
    "Fetch and display a Forgejo issue including its body text.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "\n"
    "Examples:\n"
    "  tolvo issue view 112\n"
    "  tolvo issue view quarnell/tolvo 112\n"
    "  tolvo issue view 112 --comments";

// A string_view cannot be joined to a std::string with +, hence the std::string(...) around it
// where the text is built.
constexpr std::string_view middle_dot = "\u00b7";

struct ViewFlags {
  std::string host;
  std::string repo;
  bool comments = false;
};

// Prints in two stages. The issue is written and flushed before the comments are requested, so if
// that second call fails the user still has the issue and then sees the error.
Result<void> run_view(cli::Command& command, const std::vector<std::string>& args,
                      const ViewFlags& flags) {
  auto target = resolve_issue_target(args, flags.repo);
  if (!target) return fail(target.error());
  auto token = resolveToken(flags.host);
  if (!token) return fail(token.error());
  auto issue = getIssue(flags.host, target->repo, target->issue, *token);
  if (!issue) return fail(issue.error());

  // The result reads as Markdown: issue 112 titled "Crash" in state open gives "# #112 Crash
  // (open)", followed by a line with author, date and link.
  std::string text = "# #" + std::to_string(issue->Number) + " " + issue->Title + " (" +
                     issue->State + ")\n\n";
  text += "@" + issue->User.login + " " + std::string(middle_dot) + " " + issue->CreatedAt.date() +
          " " + std::string(middle_dot) + " " + issue->HTMLURL + "\n\n";
  // An empty body gets a visible placeholder, so it does not look like output that was cut off.
  text += (issue->Body.empty() ? std::string("_(no body)_") : issue->Body) + "\n";
  std::ostream& out = command.out();
  out << text << std::flush;
  if (!flags.comments) return ok();

  auto comments = getIssueComments(flags.host, target->repo, target->issue, *token);
  if (!comments) return fail_wrap("fetching comments", comments.error());
  // The buffer is reused; without clearing it the issue would be printed a second time.
  text.clear();
  // Each comment opens with its own "---" rule, so an issue without comments adds nothing to the
  // output.
  for (const auto& comment : *comments) {
    text += "\n---\n**@" + comment.User.login + "** " + std::string(middle_dot) + " " +
            comment.CreatedAt.date() + " " + comment.CreatedAt.hour_minute() + "\n\n" +
            comment.Body + "\n";
  }
  out << text << std::flush;
  return ok();
}

}  // namespace

void declare_issue_view_command(cli::Command& view) {
  view.long_text = view_long_text;
  // One argument is the issue number; with two, the repository comes first and overrides --repo.
  view.args = cli::ArgRule::range(1, 2);
  // Kept alive by the command, because the run handler holds only a reference.
  auto& flags = view.own(std::make_unique<ViewFlags>());
  view.flag_string("host", &flags.host, deployment::forgejo_host, "Forgejo hostname");
  config::bind(view, "host", config::Setting::forgejo_url, config::Form::host);
  view.flag_string("repo", &flags.repo, "", "repo in owner/name form (default: inferred from git remote)");
  view.flag_bool("comments", &flags.comments, false, "also print comments");
  view.run = [&flags](cli::Command& command, const std::vector<std::string>& args) {
    return run_view(command, args, flags);
  };
}

}  // namespace tolvo
