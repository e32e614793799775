// The entry point: fixed patterns first, then the command tree, then the
// command named by the arguments; its outcome is the exit status.
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands.hpp"
#include "matrix/mas.hpp"
#include "model/slot.hpp"

int main(int argc, char** argv) {
  tolvo::compile_process_patterns();
  (void)tolvo::mas_token_pattern();
  auto root = tolvo::build_root_command();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvo::cli::execute(*root, args);
}
