#include "config/flag_binding.hpp"

#include <cstdlib>

#include "cli/flag.hpp"

namespace tolvo::config {

void bind(cli::Command& command, std::string_view flag_name, Setting setting, Form form,
          ConfigurationSource source) {
  cli::Command::Flag* flag = command.find_flag(flag_name);
  if (flag == nullptr) std::abort();  // a programming error: bind after declaring the flag
  flag->env = std::string(info(setting).env);
  flag->shown = mask_secrets;
  flag->fallback = [setting, form, source = std::move(source)]() -> Result<std::vector<std::string>> {
    auto resolved = source().resolve(setting);
    if (!resolved) return fail(resolved.error());
    std::vector<std::string> values = std::move(resolved->values);
    for (auto& value : values) {
      if (form == Form::host) value = url_authority(value);
      if (form == Form::local_url) value = "http://127.0.0.1:" + value;
    }
    return values;
  };
}

void settings_errors_stop_service(cli::Command& command) {
  for (const auto& flag : command.flags()) {
    if (!flag->fallback) continue;
    flag->fallback = [inner = std::move(flag->fallback)]() -> Result<std::vector<std::string>> {
      auto values = inner();
      if (!values) return fail(Error(ErrorKind::configuration, values.error().message()));
      return values;
    };
  }
}

}  // namespace tolvo::config
