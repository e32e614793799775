// `tolvo matrix provision`: per-slot (and dispatcher) Matrix accounts and
// fresh access tokens, made with mas-cli inside the cluster.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvo {

struct MatrixProvisionFlags {
  std::string ns;
  std::string homeserver;
  std::vector<std::string> slots;
  std::string operator_prefix;
  bool dispatcher = false;
  std::string format;
  bool save = false;
};

// One provisioned account.
struct provisionResult {
  std::string Slot;
  std::string Username;
  std::string MXID;
  std::string Token;
  bool Created = false;
};

// "Claude KEZ-2" for operator kez and a slot ending in "-2", else "Claude (<slot>)".
std::string provision_display_name(std::string_view operator_prefix, std::string_view slot);
// The domain of a --homeserver value: scheme and trailing "/" removed; a value
// that still holds "/" or white space is refused.
Result<std::string> homeserver_domain(std::string_view homeserver);

std::string format_provision_table(const std::vector<provisionResult>& results);
std::string format_provision_json(const std::vector<provisionResult>& results);

Result<void> run_matrix_provision(const MatrixProvisionFlags& flags, std::ostream& out,
                                  std::ostream& err);

}  // namespace tolvo
