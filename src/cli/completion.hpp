// Shell completion: the `completion` command with its scripts, and the hidden
// `__complete` command those scripts call to get the candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace tolvo::cli {

inline constexpr std::string_view complete_request = "__complete";
inline constexpr std::string_view complete_request_no_desc = "__completeNoDesc";

// Adds `completion` with `bash`, `zsh`, `fish` and `powershell`.
void add_completion_command(Command& root);
// Adds the hidden `__complete` (or `__completeNoDesc`) command when `word`
// names it; only a completion request needs it.
void add_complete_request_command(Command& root, std::string_view word);

// The candidates for the last of `words` (the command line after the program
// name, the last word being the one under the cursor).
Completions complete_words(Command& root, const std::vector<std::string>& words);

// Scripts that call `<program> __complete ...`.
std::string bash_script(std::string_view program, bool descriptions);
std::string zsh_script(std::string_view program, bool descriptions);
std::string fish_script(std::string_view program, bool descriptions);
std::string powershell_script(std::string_view program, bool descriptions);

}  // namespace tolvo::cli
