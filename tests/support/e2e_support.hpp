// What the end-to-end tests need to run the built binary as a user would: a
// child process with its own environment, input and output files, a run to
// the end, free ports, polling, and scratch directories.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tolvo::e2e {

namespace fs = std::filesystem;

// The whole content of a file; empty when it cannot be read.
std::string slurp(const fs::path& path);

// A TCP socket bound to 0.0.0.0:port (0: the kernel's choice) and listening,
// or -1; the caller closes it.
int listening_socket(int port);

// A port nobody listens on now (the kernel's choice); 0 when none was had.
int free_port();

// How often the threads of process `pid` are switched out over 1.5 s, once
// its start-up has settled: what an idle service wakes up for.
long idle_wake_ups(pid_t pid);

// The lines the two services write to standard error once they serve; the
// first group is the port they bound (with --port 0, the kernel's choice).
inline const std::regex listener_ready_line{"wakeup listener ready on :([0-9]+)\n"};
inline const std::regex dispatcher_ready_line{"dispatcher: listening on :([0-9]+)\n"};

// Shared with the unit tests.
using test_support::eventually;
using test_support::TempDir;

// How a finished run ended. Equal outcomes print as a readable block.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << "\n--- stdout\n" << o.out << "--- stderr\n" << o.err;
  }
};

// How a program is started: its arguments, where, with what environment and
// input, and where its output goes.
struct ChildOptions {
  std::vector<std::string> argv = {};      // argv[0]: a path, or a name looked up in this process's PATH
  fs::path cwd = {};                       // empty: this process's; otherwise PWD is not passed on
  fs::path output_dir = {};                // where the files of standard output and error go
  std::vector<std::string> env = {};       // NAME=value entries that replace inherited ones
  std::vector<std::string> env_drop = {};  // NAME= prefixes of inherited variables left out
  bool env_clear = false;                  // inherit nothing: the environment is `env` alone
  std::optional<std::string> input = {};   // standard input; none: the null device
  bool merge_output = false;               // standard error into standard output, in the order written
};

// Runs a program to its end and returns how it ended (the status as Child's).
// Without an output_dir its output goes through a scratch directory.
Outcome run(ChildOptions options);
// `argv` in `dir` (empty: here) with this process's environment.
Outcome run(std::vector<std::string> argv, const std::string& dir = "");

// A running program with its standard output and error in files of their own
// (nothing of an earlier child is ever read), its input from a file (or the
// null device) and no blocked signals. Killed when it goes out of scope.
class Child {
 public:
  explicit Child(ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  void signal(int signo);
  bool running();
  pid_t pid() const { return pid_; }

  // Exit status, or 128 + signal.
  int wait_exit();

  // Waits for the end and returns the status and both streams.
  Outcome outcome();

  // Waits until standard error holds a `line` whose first group is a port:
  // that port while the process still runs, 0 when it ended first.
  int wait_ready(const std::regex& line = listener_ready_line);

 private:
  void record(int status);

  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace tolvo::e2e
