/*
 * Creates a Keycloak user by running a two-step kcadm.sh script in the pod through kubectl exec.
 * The declare function binds the flags and the run callback; the run function checks the email,
 * builds the script and starts kubectl with it as one argument. No local shell sees that argument,
 * but bash in the pod parses it, so each flag value placed in the script goes through shell_quote
 * first.
 */
#include "keycloak/add_user_command.hpp"

#include <cstdio>
#include <memory>

#include "keycloak/commands.hpp"
#include "platform/process.hpp"

namespace tolvo {
namespace {

constexpr const char* kcadm_path = "/opt/bitnami/keycloak/bin/kcadm.sh";
// The login step writes its session here and the create step reads it, so both must name the same
// file.
constexpr const char* kcadm_config = "/tmp/kcadm.config";

constexpr const char* add_user_long_text =
    "Creates a Keycloak user with the given email address, enabling them to log in\n"
    "via Google SSO. The user is created with emailVerified=true and no password \u2014\n"
    "they authenticate exclusively through Google.\n"
    "\n"
    "Runs kcadm.sh inside the Keycloak pod via kubectl exec, so no local credentials\n"
    "or port-forwarding are required.\n"
    "\n"
    "Example:\n"
    "  tolvo keycloak add-user --email jane.doe@gmail.com\n"
    "  tolvo keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe";

}  // namespace

// Inside single quotes the shell treats every character literally except the quote itself, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty
// value must give '' or the word would vanish from the command.
std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string keycloak_add_user_script(const KeycloakAddUserFlags& flags) {
  const std::string tool = kcadm_path;
  const std::string config = kcadm_config;
  // The password stays a variable reference: bash in the pod expands it, so
  // it never passes through this program.
  const std::string login = tool + " config credentials --config " + config +
                            " --server http://localhost:8080 --realm master --user keycloak --password "
                            "\"$KEYCLOAK_ADMIN_PASSWORD\"";
  const std::string email = shell_quote(flags.email);
  const std::string create = tool + " create users --config " + config + " -r " + shell_quote(flags.realm) +
                             " -s email=" + email + " -s username=" + email +
                             " -s enabled=true -s emailVerified=true -s firstName=" +
                             shell_quote(flags.first_name) + " -s lastName=" + shell_quote(flags.last_name);
  // With && the user is created only after a successful login, and a failed login becomes the
  // script's exit status.
  return login + " && " + create;
}

Result<void> run_keycloak_add_user(const KeycloakAddUserFlags& flags, std::ostream& out) {
  if (flags.email.empty()) return fail("--email is required");
  Launch launch;
  // The namespace and workload are separate arguments for kubectl and need no shell quoting.
  launch.argv = {"kubectl", "-n", flags.ns, "exec", flags.workload, "--", "bash", "-c",
                 keycloak_add_user_script(flags)};
  launch.stdout_mode = StdoutMode::inherit;
  launch.stderr_mode = StderrMode::pass_through;
  // What we printed so far must come before the child's own lines.
  out.flush();
  // Flushing the stream may only hand its text to C stdio, whose buffer needs its own flush.
  std::fflush(stdout);
  auto ran = run_process(launch);
  if (!ran) return fail_wrap("kubectl exec failed", ran.error());
  out << "user " << flags.email << " created in realm " << flags.realm << "\n";
  return ok();
}

void declare_add_user_command(cli::Command& add_user) {
  add_user.long_text = add_user_long_text;
  // The flag bindings and the callback refer to this object after the function returns, so the
  // command takes it over instead of it being a local.
  auto& flags = add_user.own(std::make_unique<KeycloakAddUserFlags>());
  add_user.flag_string("email", &flags.email, "", "Google account email address (required)");
  add_user.flag_string("first-name", &flags.first_name, "", "First name (optional)");
  add_user.flag_string("last-name", &flags.last_name, "", "Last name (optional)");
  add_user.flag_string("realm", &flags.realm, "kube", "Keycloak realm to add the user to");
  add_user.flag_string("namespace", &flags.ns, "authentication", "Kubernetes namespace of the Keycloak pod");
  add_user.flag_string("workload", &flags.workload, "statefulset/keycloak",
                       "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  add_user.run = [&flags](cli::Command& command, const std::vector<std::string>&) {
    return run_keycloak_add_user(flags, command.out());
  };
}

}  // namespace tolvo
