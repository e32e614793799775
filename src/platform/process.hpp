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
// as standard output (in the order written), this process's own, or nowhere.
enum class StderrMode { capture, merge, pass_through, discard };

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

// A child that runs beside this process, for pipelines. Its outcome reads
// like run_process's errors; the destructor waits if wait() was not called.
class RunningProcess {
 public:
  RunningProcess(RunningProcess&& other) noexcept;
  RunningProcess& operator=(RunningProcess&&) = delete;
  RunningProcess(const RunningProcess&) = delete;
  ~RunningProcess();

  Result<void> wait();
  // After wait(): whether the child was killed by signal `signo`.
  bool killed_by(int signo) const;

 private:
  friend Result<RunningProcess> start_process(const Launch& launch);
  explicit RunningProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  int status_ = 0;
};

// Starts `launch` and returns at once. Nothing is captured: standard output
// must be inherited or a descriptor, standard error must not be captured.
Result<RunningProcess> start_process(const Launch& launch);

}  // namespace tolvo
