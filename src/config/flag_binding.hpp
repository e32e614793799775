// Flags whose value, when not given, comes from a configured setting.
#pragma once

#include <functional>
#include <string_view>

#include "cli/command.hpp"
#include "config/configuration.hpp"
#include "config/settings.hpp"

namespace tolvo::config {

// How a flag takes a setting's value.
enum class Form {
  value,      // as configured
  host,       // the host (and port) of the configured URL: the forge commands' --host
  local_url,  // "http://127.0.0.1:<port>" of a configured port: --dispatcher-url
};

// From now on the flag `flag` of `command` (declared before) takes `setting`
// when it is not on the command line; its help shows the value in force. The
// configuration is read only when the command runs or shows its help.
using ConfigurationSource = std::function<const Configuration&()>;
void bind(cli::Command& command, std::string_view flag, Setting setting, Form form = Form::value,
          ConfigurationSource source = process_configuration);

// For the services: a bad setting is a configuration error (exit status 78,
// which their units do not restart), not a passing failure. Call after the
// binds of `command`.
void settings_errors_stop_service(cli::Command& command);

}  // namespace tolvo::config
