/*
 * Runs mas-cli through kubectl and makes sense of its text output. Registration and token issue
 * both go through masExec, which returns the output even when the command failed, because that
 * text tells an existing account from a real error. One scanner finds tokens for both extraction
 * and redaction, so the two agree on what a token is.
 */
#include "matrix/mas.hpp"

#include "base/text.hpp"

namespace tolvo {
namespace {

// Plain ASCII ranges keep the result independent of the locale.
bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A start of npos means that no token was found.
struct TokenSpan {
  std::size_t start = std::string_view::npos;
  std::size_t size = 0;
};

// The first token at or after `from`: the prefix and at least one more token
// character, as many as follow.
TokenSpan next_token(std::string_view output, std::size_t from) {
  for (std::size_t at = output.find(mas_token_prefix, from); at != std::string_view::npos;
       at = output.find(mas_token_prefix, at + 1)) {
    std::size_t end = at + mas_token_prefix.size();
    while (end < output.size() && is_token_character(output[end])) ++end;
    // A bare prefix is skipped and the search goes on one character later: in "mct_ mct_ab" the
    // match at 0 has nothing after it, so the result is start 5, size 6.
    if (end > at + mas_token_prefix.size()) return {at, end - at};
  }
  return {};
}

}  // namespace

std::string find_mas_token(std::string_view output) {
  const TokenSpan token = next_token(output, 0);
  return token.start == std::string_view::npos ? "" : std::string(output.substr(token.start, token.size));
}

std::string redact_mas_tokens(std::string_view output) {
  std::string redacted;
  std::size_t copied = 0;
  // Each token is at least one character longer than its prefix, so copied grows on every pass and
  // the loop ends. For "a mct_x b" the first pass appends "a ***" and sets copied to 7; the tail "
  // b" follows after the loop.
  for (TokenSpan token = next_token(output, 0); token.start != std::string_view::npos;
       token = next_token(output, copied)) {
    redacted.append(output.substr(copied, token.start - copied)).append("***");
    copied = token.start + token.size;
  }
  return redacted.append(output.substr(copied));
}

MasOutput masExec(std::string_view ns, const std::vector<std::string>& args) {
  Launch launch;
  // The "--" ends kubectl's own options, so the ones after it reach mas-cli.
  launch.argv = {"kubectl", "exec", "-n", std::string(ns), "deployment/matrix-matrix-authentication-service",
                 "--", "mas-cli", "manage"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stderr_mode = StderrMode::merge;
  ProcessOutput output;
  auto ran = run_process(launch, &output);
  // The text is kept beside the status, not dropped on failure, for the callers to search and
  // quote.
  MasOutput result{std::move(output.out), ok()};
  if (!ran) result.status = fail(ran.error());
  return result;
}

Result<bool> masRegisterUser(std::string_view ns, std::string_view username, std::string_view display_name) {
  auto ran = masExec(ns, {"register-user", "--yes", "--no-admin", "--display-name", std::string(display_name),
                          std::string(username)});
  if (ran.status) return true;
  // Only a failed run is searched for this phrase, which turns the failure into a plain false. Any
  // other failure is reported with its output, tokens masked.
  if (ran.text.find("User already exists") != std::string::npos) return false;
  return fail("register-user " + quote(username) + ": " + ran.status.error().message() + "\n" +
              trim(redact_mas_tokens(ran.text)));
}

Result<std::string> masIssueToken(std::string_view ns, std::string_view username) {
  auto ran = masExec(ns, {"issue-compatibility-token", std::string(username)});
  if (!ran.status) {
    return fail("issue-compatibility-token " + quote(username) + ": " + ran.status.error().message() + "\n" +
                trim(redact_mas_tokens(ran.text)));
  }
  std::string token = find_mas_token(ran.text);
  if (token.empty()) {
    // The output can be quoted unmasked here: the scanner has just found no token in it.
    return fail("issue-compatibility-token " + quote(username) + ": no " + std::string(mas_token_prefix) +
                " token in output:\n" + trim(ran.text));
  }
  return token;
}

}  // namespace tolvo
