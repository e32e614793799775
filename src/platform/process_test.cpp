/*
 * Checks how child processes are started, fed, drained and reported, by running real commands such
 * as sh, cat and ls. Small helpers fill in a Launch, which goes to run_process for a child that is
 * waited for, or to start_process for one that runs beside the test. Captured output comes back in
 * ProcessOutput; output sent elsewhere is read from scratch files once the child has ended.
 * Several failures are compared by message text, so that wording is held fixed here.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <utility>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

Launch command(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  Launch launch;
  launch.argv = std::move(argv);
  launch.stdin_bytes = std::move(input);
  return launch;
}

Launch sh(const std::string& script, StderrMode mode = StderrMode::capture) {
  Launch launch = command({"sh", "-c", script});
  launch.stderr_mode = mode;
  return launch;
}

TEST(ProcessTest, ExitStatusesAndSignals) {
  auto good = run_process(command({"true"}));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->exit_status, 0);

  ProcessOutput output;
  // `output` is needed here because a failed Result carries the error and not the ProcessOutput;
  // the exit status and both texts are reachable only through it.
  auto bad = run_process(sh("echo partial; echo why >&2; exit 2"), &output);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 2");
  EXPECT_EQ(output.exit_status, 2);
  EXPECT_EQ(output.out, "partial\n");
  EXPECT_EQ(output.err, "why\n");

  // `$$` is the shell's own pid, so the direct child dies by the signal instead of reporting an
  // exit status for something it ran.
  auto killed = run_process(sh("kill -KILL $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

TEST(ProcessTest, MissingProgram) {
  auto missing = run_process(command({"tolvo-no-such-program", "x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"tolvo-no-such-program\": executable file not found in $PATH");

  // A name with a slash is not searched for in PATH, so the failure comes from starting it and
  // reads differently from the one above.
  auto missing_path = run_process(command({"/nonexistent/tool"}));
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error().message(), "fork/exec /nonexistent/tool: no such file or directory");

  EXPECT_FALSE(run_process(command({})));
}

TEST(ProcessTest, StdinBytesAndNullDevice) {
  // Larger than any pipe buffer in both directions: feeding and draining must
  // go on together.
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) big += "line " + std::to_string(i) + "\n";
  auto echoed = run_process(command({"cat"}, big));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->out, big);

  auto empty = run_process(command({"cat"}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");

  // A child that never reads its input neither blocks nor kills us.
  auto ignored = run_process(command({"true"}, big));
  EXPECT_TRUE(ignored) << ignored.error().message();
}

TEST(ProcessTest, StderrModes) {
  const std::string script = "echo out; echo err >&2";
  auto captured = run_process(sh(script, StderrMode::capture));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out, "out\n");
  EXPECT_EQ(captured->err, "err\n");

  // The last echo writes to standard output again, so the expected text holds only if both streams
  // share one place in written order.
  auto merged = run_process(sh(script + "; echo more", StderrMode::merge));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->out, "out\nerr\nmore\n");
  EXPECT_EQ(merged->err, "");

  auto passed = run_process(sh(script, StderrMode::pass_through));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->out, "out\n");
  EXPECT_EQ(passed->err, "");
}

// A scratch file, read back from the start.
class ScratchFile {
 public:
  ScratchFile() : fd_(::open((dir_ / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // pwrite leaves the file offset at 0, so a child given this descriptor as its input starts at
  // the first byte.
  void write(const std::string& bytes) { ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
  // Reads by explicit position, since the descriptor's offset is shared with the child and stands
  // wherever its writes ended.
  std::string contents() const {
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  test_support::TempDir dir_{"tolvo-process-test"};
  int fd_ = -1;
};

// Runs `body` with this process's standard output and error sent to files,
// and returns what reached each.
std::pair<std::string, std::string> with_own_streams_captured(const std::function<void()>& body) {
  ScratchFile out, err;
  // Text still buffered from before is pushed to the real streams first; flushed after the switch,
  // it would turn up in the scratch files.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  ::dup2(out.fd(), STDOUT_FILENO);
  ::dup2(err.fd(), STDERR_FILENO);
  body();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  return {out.contents(), err.contents()};
}

TEST(ProcessTest, StdoutToDescriptorAndStdinFromDescriptor) {
  // Spooling: the child reads one file and writes another, nothing in memory.
  ScratchFile input, output;
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += "row " + std::to_string(i) + "\n";
  input.write(big);
  Launch launch = sh("cat; echo note >&2", StderrMode::capture);
  launch.stdin_descriptor = input.fd();
  launch.stdout_mode = StdoutMode::descriptor;
  launch.stdout_descriptor = output.fd();
  auto copied = run_process(launch);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->out, "");
  EXPECT_EQ(copied->err, "note\n");
  EXPECT_EQ(output.contents(), big);

  // Standard error merged follows standard output into the file, in order.
  ScratchFile merged_file;
  Launch merged = sh("echo a; echo b >&2; echo c", StderrMode::merge);
  merged.stdout_mode = StdoutMode::descriptor;
  merged.stdout_descriptor = merged_file.fd();
  ASSERT_TRUE(run_process(merged));
  EXPECT_EQ(merged_file.contents(), "a\nb\nc\n");

  // stdout_descriptor keeps its default of -1, so descriptor mode has nowhere to write and the
  // launch is refused.
  Launch no_fd = command({"true"});
  no_fd.stdout_mode = StdoutMode::descriptor;
  EXPECT_FALSE(run_process(no_fd));
}

// Two started children joined by a pipe, as `ci logs` runs kubectl and zstd.
TEST(ProcessTest, StartedProcessesRunSideBySideThroughAPipe) {
  auto pipeline = [](const std::string& writer, const std::string& reader, ScratchFile& output) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Launch first = sh(writer, StderrMode::discard);
    first.stdout_mode = StdoutMode::descriptor;
    first.stdout_descriptor = ends[1];
    // This process's write end is closed straight after the start: the reader meets end of input
    // only once no write end is open, and would otherwise wait forever.
    auto started_first = start_process(first);
    ::close(ends[1]);
    Launch second = sh(reader, StderrMode::discard);
    second.stdin_descriptor = ends[0];
    second.stdout_mode = StdoutMode::descriptor;
    second.stdout_descriptor = output.fd();
    // The read end is closed here too, so that the reader's exit leaves no reader and the writer's
    // next write raises SIGPIPE.
    auto started_second = start_process(second);
    ::close(ends[0]);
    EXPECT_TRUE(started_first && started_second);
    auto first_outcome = started_first->wait();
    auto second_outcome = started_second->wait();
    // The writer is handed back after wait(), since killed_by() has an answer only from then on.
    return std::pair{std::move(*started_first), std::pair{first_outcome, second_outcome}};
  };

  // More than a pipe holds: the two must run at the same time.
  ScratchFile copied;
  // The numbers and their newlines come to 1,288,895 bytes, against 64 KiB in a default Linux
  // pipe.
  auto [writer, outcomes] = pipeline("seq 200000; echo noise >&2", "cat", copied);
  EXPECT_TRUE(outcomes.first && outcomes.second);
  EXPECT_FALSE(writer.killed_by(SIGPIPE));
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(copied.contents(), expected);

  // A reader that stops early leaves the writer with a broken pipe.
  ScratchFile cut;
  // `exec` puts yes in the shell's place, so SIGPIPE ends the very process that is waited for; a
  // shell left in between could report the death as an exit status. Ten bytes of repeated "y\n"
  // make the five lines expected below.
  auto [cut_writer, cut_outcomes] = pipeline("exec yes", "head -c 10; exit 3", cut);
  ASSERT_FALSE(cut_outcomes.first);
  EXPECT_EQ(cut_outcomes.first.error().message(), "signal: broken pipe");
  EXPECT_TRUE(cut_writer.killed_by(SIGPIPE));
  ASSERT_FALSE(cut_outcomes.second);
  EXPECT_EQ(cut_outcomes.second.error().message(), "exit status 3");
  EXPECT_EQ(cut.contents(), "y\ny\ny\ny\ny\n");

  // Nothing is captured from a started child, and a missing program fails at once.
  EXPECT_FALSE(start_process(sh("true", StderrMode::capture)));
  // Both modes are moved off capture, which start_process refuses, leaving the missing program as
  // the only reason to fail.
  Launch absent = command({"tolvo-no-such-program"});
  absent.stdout_mode = StdoutMode::inherit;
  absent.stderr_mode = StderrMode::discard;
  auto missing = start_process(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"tolvo-no-such-program\": executable file not found in $PATH");
}

TEST(ProcessTest, MergedStreamsKeepTheOrderWritten) {
  std::string script, expected;
  for (int i = 0; i < 200; ++i) {
    const char* stream = i % 3 == 0 ? " >&2" : "";
    script += "echo line" + std::to_string(i) + stream + "; ";
    expected += "line" + std::to_string(i) + "\n";
  }
  ProcessOutput output;
  auto merged = run_process(sh(script + "exit 3", StderrMode::merge), &output);
  ASSERT_FALSE(merged);
  EXPECT_EQ(output.out, expected);
}

TEST(ProcessTest, InheritedStreamsAndNullInput) {
  Result<ProcessOutput> result = fail("not run");
  auto [out, err] = with_own_streams_captured([&] {
    Launch launch = sh("echo to-out; echo to-err >&2; cat; echo done", StderrMode::pass_through);
    launch.stdout_mode = StdoutMode::inherit;
    result = run_process(launch);
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "");
  // `cat` met the end of the null device at once.
  EXPECT_EQ(out, "to-out\ndone\n");
  EXPECT_EQ(err, "to-err\n");

  // Captured standard output with standard error passed through.
  Result<ProcessOutput> split = fail("not run");
  auto [out2, err2] = with_own_streams_captured(
      [&] { split = run_process(sh("echo kept; echo shown >&2; exit 4", StderrMode::pass_through)); });
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(), "exit status 4");
  EXPECT_EQ(out2, "");
  EXPECT_EQ(err2, "shown\n");
}

TEST(ProcessTest, WorkingDirectoryAndNoLeakedDescriptors) {
  Launch pwd = command({"pwd"});
  pwd.working_directory = "/";
  auto in_root = run_process(pwd);
  ASSERT_TRUE(in_root);
  EXPECT_EQ(in_root->out, "/\n");

  // A descriptor opened without close-on-exec stays out of the child.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 gives the copy no close-on-exec flag, and 117 is a number distinctive enough to search
  // for, so finding it in the child's list would mean it was inherited.
  ASSERT_EQ(::dup2(fd, 117), 117);
  auto listed = run_process(command({"ls", "/proc/self/fd"}));
  ::close(117);
  ::close(fd);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out.find("117"), std::string::npos) << listed->out;
}

}  // namespace
}  // namespace tolvo
