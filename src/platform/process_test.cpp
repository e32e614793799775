#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  auto bad = run_process(sh("echo partial; echo why >&2; exit 2"), &output);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 2");
  EXPECT_EQ(output.exit_status, 2);
  EXPECT_EQ(output.out, "partial\n");
  EXPECT_EQ(output.err, "why\n");

  auto killed = run_process(sh("kill -KILL $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

TEST(ProcessTest, MissingProgram) {
  auto missing = run_process(command({"tolvo-no-such-program", "x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"tolvo-no-such-program\": executable file not found in $PATH");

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

  auto merged = run_process(sh(script + "; echo more", StderrMode::merge));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->out, "out\nerr\nmore\n");
  EXPECT_EQ(merged->err, "");

  auto passed = run_process(sh(script, StderrMode::pass_through));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->out, "out\n");
  EXPECT_EQ(passed->err, "");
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
  ASSERT_EQ(::dup2(fd, 117), 117);
  auto listed = run_process(command({"ls", "/proc/self/fd"}));
  ::close(117);
  ::close(fd);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out.find("117"), std::string::npos) << listed->out;
}

}  // namespace
}  // namespace tolvo
