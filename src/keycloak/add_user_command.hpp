// `tolvo keycloak add-user`: pre-registers a Google account in Keycloak by
// running kcadm.sh inside the Keycloak pod through `kubectl exec`.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvo {

struct KeycloakAddUserFlags {
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string realm;
  std::string ns;
  std::string workload;
};

// One word for the remote shell: '' for empty, otherwise single quotes with
// each ' written as '\''.
std::string shell_quote(std::string_view value);

// The script run by bash in the pod: log kcadm.sh in with the pod's own admin
// password, then create the user.
std::string keycloak_add_user_script(const KeycloakAddUserFlags& flags);

Result<void> run_keycloak_add_user(const KeycloakAddUserFlags& flags, std::ostream& out);

}  // namespace tolvo
