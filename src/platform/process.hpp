// Child processes: an argument vector, never a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvo {

// Where the child's standard output goes: captured into ProcessOutput::out,
// this process's own standard output, or an open descriptor (a file the
// caller spools into).
enum class StdoutMode { capture, inherit, descriptor };

// Where the child's standard error goes: captured apart, into the same place
// as standard output (in the order written), or this process's own.
enum class StderrMode { capture, merge, pass_through };

// How to start one child process: what to run, its input, where its standard
// error goes and where it runs.
struct Launch {
  std::vector<std::string> argv;     // argv[0] is looked up in PATH
  std::optional<std::string> stdin_bytes;  // nullopt: stdin_descriptor, else the null device
  StderrMode stderr_mode = StderrMode::capture;
  std::string working_directory;     // empty: inherit
  int stdin_descriptor = -1;         // read by the child when >= 0 and no stdin_bytes
  StdoutMode stdout_mode = StdoutMode::capture;
  int stdout_descriptor = -1;        // with StdoutMode::descriptor
};

struct ProcessOutput {
  int exit_status = 0;
  std::string out;  // standard output when captured (with standard error when merged)
  std::string err;  // standard error when captured
};

// Runs to completion. A start failure is an error ("exec: \"x\": executable file
// not found in $PATH"); so is a non-zero exit ("exit status 2") or a signal
// ("signal: killed"); `output`, when given, receives what was captured either way.
Result<ProcessOutput> run_process(const Launch& launch, ProcessOutput* output = nullptr);

// What the kubectl-driven commands run their children through: run_process,
// unless a test puts a recorder in its place.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessOutput> run(const Launch& launch, ProcessOutput* output = nullptr) {
    return run_process(launch, output);
  }
};

}  // namespace tolvo
