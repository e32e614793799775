#include "matrix/mas.hpp"

#include "base/text.hpp"

namespace tolvo {

const std::regex& mas_token_pattern() {
  static const std::regex pattern(std::string(mas_token_prefix) + "[A-Za-z0-9_]+");
  return pattern;
}

std::string find_mas_token(std::string_view output) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(output.begin(), output.end(), match, mas_token_pattern())) return "";
  return match.str();
}

std::string redact_mas_tokens(std::string_view output) {
  return std::regex_replace(std::string(output), mas_token_pattern(), "***");
}

MasOutput masExec(ProcessRunner& runner, std::string_view ns, const std::vector<std::string>& args) {
  Launch launch;
  launch.argv = {"kubectl", "exec", "-n", std::string(ns), "deployment/matrix-matrix-authentication-service",
                 "--", "mas-cli", "manage"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stderr_mode = StderrMode::merge;
  ProcessOutput output;
  auto ran = runner.run(launch, &output);
  MasOutput result{std::move(output.out), ok()};
  if (!ran) result.status = fail(ran.error());
  return result;
}

Result<bool> masRegisterUser(ProcessRunner& runner, std::string_view ns, std::string_view username,
                             std::string_view display_name) {
  auto ran = masExec(runner, ns,
                     {"register-user", "--yes", "--no-admin", "--display-name", std::string(display_name),
                      std::string(username)});
  if (ran.status) return true;
  if (ran.text.find("User already exists") != std::string::npos) return false;
  return fail("register-user " + quote(username) + ": " + ran.status.error().message() + "\n" +
              trim(redact_mas_tokens(ran.text)));
}

Result<std::string> masIssueToken(ProcessRunner& runner, std::string_view ns, std::string_view username) {
  auto ran = masExec(runner, ns, {"issue-compatibility-token", std::string(username)});
  if (!ran.status) {
    return fail("issue-compatibility-token " + quote(username) + ": " + ran.status.error().message() + "\n" +
                trim(redact_mas_tokens(ran.text)));
  }
  std::string token = find_mas_token(ran.text);
  if (token.empty()) {
    return fail("issue-compatibility-token " + quote(username) + ": no " + std::string(mas_token_prefix) +
                " token in output:\n" + trim(ran.text));
  }
  return token;
}

}  // namespace tolvo
