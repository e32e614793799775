// Where tolvo keeps its own files: ~/.config/tolvo.
#pragma once

#include <string>
#include <string_view>

namespace tolvo {

// <home>/.config/tolvo/<name>, cleaned; the relative .config/tolvo/<name> when
// the home directory is unknown. Every file of the folder is named through it.
std::string config_path(std::string_view name);

}  // namespace tolvo
