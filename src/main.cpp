// The entry point: the command tree, then the command named by the arguments;
// its outcome is the exit status.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  auto root = tolvo::build_root_command();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = tolvo::cli::execute(*root, args);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;  // the sanitizer's checks and its exit status come at exit
#else
  // The command is done and the kernel takes its memory back: destroying the
  // tree and every library's static objects would only page their code in
  // again (and race any thread still running). Output goes through C stdio.
  std::fflush(nullptr);
  _exit(status);
#endif
}
