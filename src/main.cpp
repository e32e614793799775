// The entry point: the command tree, then the command named by the arguments;
// its outcome is the exit status.
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  auto root = tolvo::build_root_command();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvo::cli::execute(*root, args);
}
