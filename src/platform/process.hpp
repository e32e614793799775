// Child processes: an argument vector, never a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvo {

enum class StderrMode { capture, merge, pass_through };

// How to start one child process: what to run, its input, where its standard
// error goes and where it runs.
struct Launch {
  std::vector<std::string> argv;     // argv[0] is looked up in PATH
  std::optional<std::string> stdin_bytes;  // nullopt: the null device
  StderrMode stderr_mode = StderrMode::capture;
  std::string working_directory;     // empty: inherit
};

struct ProcessOutput {
  int exit_status = 0;
  std::string out;  // standard output (with standard error when merged)
  std::string err;  // standard error when captured
};

// Runs to completion. A start failure is an error ("exec: \"x\": executable file
// not found in $PATH"); so is a non-zero exit ("exit status 2") or a signal
// ("signal: killed"); `output`, when given, receives what was captured either way.
Result<ProcessOutput> run_process(const Launch& launch, ProcessOutput* output = nullptr);

}  // namespace tolvo
