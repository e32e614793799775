#include "model/config_folder.hpp"

#include "model/credentials.hpp"
#include "platform/files.hpp"

namespace tolvo {

std::string config_path(std::string_view name) {
  auto home = home_dir();
  return join_clean_path(home ? *home : std::string(), {".config", "tolvo", name});
}

}  // namespace tolvo
