// tolvo comment [repo] <issue>
#include <memory>

#include "base/deployment.hpp"
#include "config/flag_binding.hpp"
#include "forge/commands.hpp"
#include "forge/issues.hpp"
#include "platform/files.hpp"
#include "model/tokens.hpp"

namespace tolvo {
namespace {

constexpr const char* comment_long_text =
    "Post a comment on a Forgejo issue or PR.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "Body is provided via --body or --stdin (for multiline content).\n"
    "\n"
    "Examples:\n"
    "  tolvo comment 123 --body \"short note\"\n"
    "  tolvo comment quarnell/tolvo 123 --body \"short note\"\n"
    "  cat comment.md | tolvo comment 123 --stdin\n"
    "  tolvo comment 123 --stdin <<'EOF'\n"
    "  Multiline body here.\n"
    "  EOF";

struct CommentFlags {
  std::string host;
  std::string repo;
  std::string body;
  bool stdin_body = false;
};

// Settles the target, the body and the token before the one request, so a mistake in the arguments
// posts nothing.
Result<void> run_comment(cli::Command& command, const std::vector<std::string>& args,
                         const CommentFlags& flags) {
  auto target = resolve_issue_target(args, flags.repo);
  if (!target) return fail(target.error());
  std::string body = flags.body;
  if (flags.stdin_body) {
    // Refused before standard input is read, so the command does not sit waiting for input it
    // would reject. An explicitly empty --body counts as not given.
    if (!flags.body.empty()) return fail("--body and --stdin are mutually exclusive");
    auto read = read_standard_input();
    if (!read) return fail_wrap("reading stdin", read.error());
    body = std::move(*read);
  }
  // Covers both sources: no flag at all, and a --stdin that delivered nothing. A body of only
  // whitespace is not empty and passes.
  if (body.empty()) return fail("comment body is empty; use --body or --stdin");
  auto token = resolveToken(flags.host);
  if (!token) return fail(token.error());
  auto id = postComment(flags.host, target->repo, target->issue, body, *token);
  if (!id) return fail(id.error());
  // The new comment's id is all that goes to the output, which keeps it easy to use in scripts.
  command.out() << *id << "\n";
  return ok();
}

}  // namespace

void declare_comment_command(cli::Command& comment) {
  comment.long_text = comment_long_text;
  // With two arguments the first is the repository and wins over --repo; the last one is the issue
  // number.
  comment.args = cli::ArgRule::range(1, 2);
  // The command owns the flags because the flag bindings and the run handler refer to them long
  // after this function has returned.
  auto& flags = comment.own(std::make_unique<CommentFlags>());
  comment.flag_string("host", &flags.host, deployment::forgejo_host, "Forgejo hostname");
  config::bind(comment, "host", config::Setting::forgejo_url, config::Form::host);
  comment.flag_string("repo", &flags.repo, "",
                      "repo in owner/name form (default: inferred from git remote)");
  comment.flag_string("body", &flags.body, "", "comment body text");
  comment.flag_bool("stdin", &flags.stdin_body, false, "read comment body from stdin");
  comment.run = [&flags](cli::Command& command, const std::vector<std::string>& args) {
    return run_comment(command, args, flags);
  };
}

}  // namespace tolvo
