/*
 * Runs child programs through posix_spawn, either to completion with optional capture of their
 * output, or in the background behind a handle. Both entry points check the launch settings and
 * then share spawn. run_process goes on to close the child's pipe ends, pump the streams and reap
 * the child, in that order. start_process makes no pipes and leaves the reaping to RunningProcess,
 * whose pid_ is -1 once the child was waited for or handed to another object. Death by signal and
 * a nonzero exit status are both reported as errors.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace tolvo {
namespace {

struct Pipe {
  UniqueFd read, write;
};

// Both ends are close-on-exec, so the child is meant to keep just the copies that dup2 puts on its
// standard descriptors.
Result<void> make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  pipe.read.raw() = fds[0];
  pipe.write.raw() = fds[1];
  return ok();
}

// Directories often pass the X_OK check as well; the regular-file test is what keeps them out.
bool is_executable_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The program to execute: a name with a slash is used as given; a bare name is
// searched in $PATH, skipping empty and relative entries so that the current
// directory is never searched by accident.
Result<std::string> look_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string not_found = "exec: " + quote(name) + ": executable file not found in $PATH";
  if (name.empty()) return fail(not_found);
  const char* path_env = std::getenv("PATH");
  // With PATH set to "bin::/usr/bin" and the name "ls", the one candidate tried is "/usr/bin/ls".
  // An unset PATH ends in the not-found error.
  for (const std::string& dir : split(path_env ? path_env : "", ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return fail(not_found);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes to a pipe without being killed by SIGPIPE when the child has closed
// its end.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  SigpipeBlocked blocked;
  return ::write(fd, data, size);
}

std::string signal_text(int signo) {
  const char* name = strsignal(signo);
  std::string text = name ? name : "signal " + std::to_string(signo);
  // Lowers an ASCII capital at the start, so "Killed" reads as "signal: killed" in the final
  // message.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Feeds stdin and drains stdout and stderr together, so that a child blocked
// on one pipe never deadlocks against us waiting on another.
Result<void> pump(UniqueFd& in, const std::string& in_bytes, UniqueFd& out, std::string& out_text, UniqueFd& err,
                  std::string& err_text) {
  std::size_t written = 0;
  // POLLOUT promises only some room in the pipe. A blocking write of a large input would stall
  // here until the child reads, while the child may itself be stuck on output that nobody drains.
  if (in.get() >= 0) set_nonblocking(in.get());
  char buf[65536];
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    pollfd fds[3];
    int count = 0;
    // Closed streams take no slot, so positions shift: once stdin is done, stdout sits at 0 and
    // stderr at 1. An index of -1 means the stream was not polled this round.
    int in_index = -1, out_index = -1, err_index = -1;
    if (in.get() >= 0) {
      in_index = count;
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    if (out.get() >= 0) {
      out_index = count;
      fds[count++] = {out.get(), POLLIN, 0};
    }
    if (err.get() >= 0) {
      err_index = count;
      fds[count++] = {err.get(), POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errno_text(errno));
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      if (fds[in_index].revents & (POLLERR | POLLHUP)) {
        in.reset();  // the child does not read any more
      } else {
        const ssize_t n = write_no_sigpipe(in.get(), in_bytes.data() + written, in_bytes.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Closing is what gives the child its end of file, and empty input gets there in the first
        // round because 0 == 0. EAGAIN and EINTR leave the rest for the next round.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == in_bytes.size()) in.reset();
      }
    }
    const auto drain = [&](int index, UniqueFd& fd, std::string& text) {
      if (index < 0 || fds[index].revents == 0) return;
      // A hangup can be reported while bytes are still in the pipe, so any event leads to a read,
      // and the end is taken from read returning 0.
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_index, out, out_text);
    drain(err_index, err, err_text);
  }
  return ok();
}

// Starts the program of `launch` with the pipes given for the streams it
// captures; the caller closes the child's ends and waits.
Result<pid_t> spawn(const Launch& launch, const Pipe& in, const Pipe& out, const Pipe& err) {
  auto program = look_path(launch.argv[0]);
  if (!program) return fail(program.error());

  posix_spawn_file_actions_t actions;
  // The child performs these actions in the order they are added. The closefrom action therefore
  // has to follow the dup2 calls, since it closes their source descriptors too.
  posix_spawn_file_actions_init(&actions);
  // Bytes win over a descriptor. With neither, the child sees end of file at once instead of
  // sharing our standard input.
  if (launch.stdin_bytes) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  } else if (launch.stdin_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.stdin_descriptor, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // A mode without a branch here leaves the child on our own standard output.
  if (launch.stdout_mode == StdoutMode::capture) {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  } else if (launch.stdout_mode == StdoutMode::descriptor) {
    posix_spawn_file_actions_adddup2(&actions, launch.stdout_descriptor, STDOUT_FILENO);
  }
  if (launch.stderr_mode == StderrMode::capture) {
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  } else if (launch.stderr_mode == StderrMode::merge) {
    // Standard output is in place by now, wherever it goes.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (launch.stderr_mode == StderrMode::discard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors that libraries opened without close-on-exec (listening
  // sockets among them) must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The program is executed after this change, so a relative path such as "./tool" is resolved in
  // the new directory.
  if (!launch.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());

  // The child starts with no blocked signals and default SIGPIPE handling,
  // whatever the services did to their own threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Exec resets caught signals by itself but keeps ignored ones ignored, hence the explicit list.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // These pointers borrow from launch.argv, so the child's argv[0] is the name as given, not the
  // path found in $PATH.
  for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int spawn_error = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) {
    // ENOENT can mean a missing program or a missing directory; looking for the directory decides
    // which one to name.
    if (!launch.working_directory.empty() && spawn_error == ENOENT &&
        ::access(launch.working_directory.c_str(), F_OK) != 0)
      return fail("chdir " + launch.working_directory + ": " + errno_text(spawn_error));
    return fail("fork/exec " + *program + ": " + errno_text(spawn_error));
  }
  return pid;
}

// Returns the raw wait status, to be read with the W* macros.
Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + errno_text(errno));
  }
  return status;
}

// "signal: killed", "exit status 2", or success.
Result<void> outcome(int status) {
  if (WIFSIGNALED(status)) return fail("signal: " + signal_text(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return ok();
}

}  // namespace

Result<ProcessOutput> run_process(const Launch& launch, ProcessOutput* output) {
  if (launch.argv.empty()) return fail("exec: no command");
  if (launch.stdout_mode == StdoutMode::descriptor && launch.stdout_descriptor < 0)
    return fail("exec: no descriptor for standard output");
  Pipe in, out, err;
  if (launch.stdin_bytes) {
    if (auto made = make_pipe(in); !made) return fail(made.error());
  }
  if (launch.stdout_mode == StdoutMode::capture) {
    if (auto made = make_pipe(out); !made) return fail(made.error());
  }
  if (launch.stderr_mode == StderrMode::capture) {
    if (auto made = make_pipe(err); !made) return fail(made.error());
  }
  auto pid = spawn(launch, in, out, err);
  if (!pid) return fail(pid.error());

  // Our copies of the child's ends must go, or the reads never see the end.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProcessOutput result;
  static const std::string no_input;
  auto pumped = pump(in.write, launch.stdin_bytes ? *launch.stdin_bytes : no_input, out.read, result.out,
                     err.read, result.err);

  auto status = wait_for(*pid);
  if (!status) return fail(status.error());
  // -1 stands for a child that did not exit normally, such as one killed by a signal.
  result.exit_status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  // Filled before the failure checks, so a child that exits with 2 yields the error "exit status
  // 2" while the caller can still read its captured text.
  if (output) *output = result;
  if (!pumped) return fail(pumped.error());
  if (auto ended = outcome(*status); !ended) return fail(ended.error());
  return result;
}

Result<RunningProcess> start_process(const Launch& launch) {
  if (launch.argv.empty()) return fail("exec: no command");
  // Nobody pumps the pipes of a background child, so a captured stream could fill up and block it.
  if (launch.stdin_bytes || launch.stdout_mode == StdoutMode::capture || launch.stderr_mode == StderrMode::capture ||
      (launch.stdout_mode == StdoutMode::descriptor && launch.stdout_descriptor < 0)) {
    return fail("exec: a started process captures nothing");
  }
  const Pipe none;
  auto pid = spawn(launch, none, none, none);
  if (!pid) return fail(pid.error());
  return RunningProcess(*pid);
}

// The source is left with -1, so just one object waits for the child.
RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

RunningProcess::~RunningProcess() {
  // Dropping a handle that was not waited for blocks until the child exits, and the outcome is
  // discarded.
  if (pid_ >= 0) (void)wait();
}

Result<void> RunningProcess::wait() {
  if (pid_ < 0) return outcome(status_);
  // Clearing pid_ makes later calls answer from status_ instead of waiting on a number the system
  // may have reused.
  auto status = wait_for(std::exchange(pid_, -1));
  if (!status) return fail(status.error());
  status_ = *status;
  return outcome(status_);
}

// Meaningful after wait(), which is where status_ receives the child's status.
bool RunningProcess::killed_by(int signo) const { return WIFSIGNALED(status_) && WTERMSIG(status_) == signo; }

}  // namespace tolvo
