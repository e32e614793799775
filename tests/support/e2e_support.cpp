/*
 * Starts programs as child processes with a chosen environment, directory and input, and collects
 * their exit status and output through files. Child prepares everything in the parent, forks and
 * execs; its waiting methods then reap the process and pass the raw status to record(), after
 * which no call signals or waits for that pid again. run() wraps this for programs that end by
 * themselves. The other helpers find ports and measure how often a process wakes up.
 */
#include "support/e2e_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvo::e2e {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int listening_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Port 0 passes through unchanged and lets the kernel choose, which free_port() relies on.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int free_port() {
  int fd = listening_socket(0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return named ? ntohs(address.sin_port) : 0;
}

namespace {

// Compares the name together with its "=": the assignment "PATH=/x" matches the entry
// "PATH=/usr/bin" but not "PATHS=/y". An assignment without "=" matches nothing.
bool has_name_of(std::string_view entry, std::string_view assignment) {
  const auto eq = assignment.find('=');
  return eq != std::string_view::npos && entry.starts_with(assignment.substr(0, eq + 1));
}

// How often the threads of process `pid` have been switched out so far.
long context_switches(pid_t pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // Matches both the voluntary and the nonvoluntary counter of a thread, so counts of 12 and 3
      // add 15.
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The path of a program named without a directory, from this process's PATH;
// the name as it is when it has a "/" or is not found.
std::string program_path(const std::string& name) {
  const char* path = ::getenv("PATH");
  if (name.find('/') != std::string::npos || path == nullptr) return name;
  std::string_view dirs = path;
  while (true) {
    const std::size_t colon = dirs.find(':');
    // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b.
    const fs::path candidate = fs::path(dirs.substr(0, colon).empty() ? "." : dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return name;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

long idle_wake_ups(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the start-up's last steps
  // The counters run from the start of each thread, so only the difference between two readings
  // tells what happened in the interval.
  const long before = context_switches(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return context_switches(pid) - before;
}

Outcome run(ChildOptions options) {
  // Declared before the child, so it is destroyed after it, and the output files are read while
  // the directory is still in place.
  std::optional<TempDir> scratch;
  if (options.output_dir.empty()) options.output_dir = scratch.emplace("tolvo-run").path();
  Child child(std::move(options));
  return child.outcome();
}

Outcome run(std::vector<std::string> argv, const std::string& dir) {
  return run(ChildOptions{.argv = std::move(argv), .cwd = dir});
}

Child::Child(ChildOptions options) {
  // The counter keeps the file names of children apart even when they share an output directory or
  // start from several threads.
  static std::atomic<int> next_id{0};
  const std::string id = std::to_string(next_id++);
  out_ = options.output_dir / ("stdout-" + id);
  if (!options.merge_output) err_ = options.output_dir / ("stderr-" + id);  // else empty: err() reads nothing
  const fs::path in = options.input ? options.output_dir / ("stdin-" + id) : fs::path("/dev/null");
  // The temporary stream is closed at the end of this statement, so the input is complete on disk
  // before the child opens it.
  if (options.input) std::ofstream(in, std::ios::binary) << *options.input;
  // Looked up here because execve() does not search PATH.
  if (!options.argv.empty()) options.argv[0] = program_path(options.argv[0]);

  // The inherited environment less what is dropped or replaced; PWD names the
  // old directory once the child changes to another.
  std::vector<std::string> env;
  for (char** e = environ; *e && !options.env_clear; ++e) {
    std::string_view entry(*e);
    bool keep = options.cwd.empty() || !entry.starts_with("PWD=");
    for (const std::string& prefix : options.env_drop) keep = keep && !entry.starts_with(prefix);
    for (const std::string& set : options.env) keep = keep && !has_name_of(entry, set);
    if (keep) env.emplace_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());

  // Everything the child touches is ready before the fork: between fork and
  // exec only async-signal-safe calls.
  std::vector<char*> argv_c, env_c;
  // These arrays point into the strings of options.argv and env, which must not change or go away
  // before the fork.
  for (auto& a : options.argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  const std::string dir = options.cwd.string(), out = out_.string(), err = err_.string(), input = in.string();
  const bool merge = options.merge_output;

  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When merging, both streams share one descriptor and so one file offset. Opening the file
    // twice would let them overwrite each other.
    int e = merge ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open(input.c_str(), O_RDONLY);
    if (o < 0 || e < 0 || n < 0 || (!dir.empty() && ::chdir(dir.c_str()) != 0)) ::_exit(126);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // A blocked signal mask survives exec, so the one inherited from the calling thread is
    // cleared.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  // 127 << 8 is the wait status of a normal exit with code 127, which record() turns back into
  // 127. It also sets exited_, so the destructor does not kill or wait.
  if (pid_ < 0) record(127 << 8);  // as if exec had failed; never signal pid -1
}

Child::~Child() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
}

void Child::signal(int signo) {
  if (!exited_) ::kill(pid_, signo);
}

bool Child::running() {
  if (exited_) return false;
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child runs. Once it returns the pid the child is
  // reaped, and its status must be kept because it cannot be fetched again.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  record(status);
  return false;
}

int Child::wait_exit() {
  if (!exited_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    record(status);
  }
  return status_;
}

Outcome Child::outcome() {
  // Waits before reading the files, so they hold what the child wrote up to its end.
  const int status = wait_exit();
  return {status, out(), err()};
}

int Child::wait_ready(const std::regex& line) {
  std::smatch match;
  // match points into this string, so it has to outlive the lambda that fills it.
  std::string text;
  const auto ready = [&] {
    text = err();
    return std::regex_search(text, match, line);
  };
  eventually([&] { return ready() || !running(); });
  // Checks again after the wait, so a child that wrote the line and then ended gives 0. For
  // "wakeup listener ready on :40123" the first group gives 40123.
  return ready() && running() ? std::stoi(match[1]) : 0;
}

void Child::record(int status) {
  exited_ = true;
  // An exit with code 3 becomes 3, and death by SIGKILL (9) becomes 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tolvo::e2e
