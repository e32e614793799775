// What the package installs besides the program: the systemd user units and
// the man pages, checked with the tools that read them.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

const fs::path units_dir = fs::path(TOLVO_SOURCE_DIR) / "packaging" / "systemd";
const std::vector<std::string> unit_names = {"tolvo-dispatcher.service", "tolvo-wakeup@.service"};

bool on_path(const std::string& program) {
  return e2e::run({"sh", "-c", "command -v " + program}).status == 0;
}

TEST(SystemdUnits, VerifyCleanWithTheBuiltProgram) {
  if (!on_path("systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze not installed (Debian package systemd); units not verified";
  }
  e2e::TempDir scratch("tolvo-units");
  const fs::path dir = scratch.path() / "units";
  fs::create_directories(dir);
  fs::create_directories(scratch.path() / "run");
  // The units name the installed program; here the one just built stands in.
  for (const std::string& name : unit_names) {
    std::string text = e2e::slurp(units_dir / name);
    ASSERT_FALSE(text.empty()) << name;
    text = std::regex_replace(text, std::regex("/usr/bin/tolvo"), std::string(TOLVO_BINARY));
    std::ofstream(dir / name) << text;
  }
  e2e::Child verify({.argv = {"systemd-analyze", "verify", "--user", "--man=no",
                              (dir / "tolvo-dispatcher.service").string(),
                              (dir / "tolvo-wakeup@tolvo-slot-1.service").string()},
                     .output_dir = scratch.path(),
                     .env = {"HOME=" + scratch.path().string(),
                             "XDG_RUNTIME_DIR=" + (scratch.path() / "run").string()}});
  e2e::Outcome outcome = verify.outcome();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Warnings (an unknown key, a misspelt section) do not change the status.
  EXPECT_EQ(outcome.err, "");
}

// Tokens on a command line are visible to every user of the machine.
TEST(SystemdUnits, TokensNeverOnTheCommandLineAndServicesRestartAndStopCleanly) {
  for (const std::string& name : unit_names) {
    SCOPED_TRACE(name);
    std::istringstream lines(e2e::slurp(units_dir / name));
    bool restart = false, sigterm = false, env_file = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ExecStart=")) {
        EXPECT_EQ(std::regex_search(line, std::regex("token", std::regex::icase)), false) << line;
      }
      restart |= line == "Restart=on-failure";
      sigterm |= line == "KillSignal=SIGTERM";
      env_file |= line.starts_with("EnvironmentFile=%h/.config/tolvo/");
    }
    EXPECT_TRUE(restart);
    EXPECT_TRUE(sigterm);
    EXPECT_TRUE(env_file);
  }
}

// Every page of the tree renders without a single groff warning, and a page
// shows the flags with their defaults and points to its neighbours.
TEST(ManPages, OnePerCommandRenderWithoutWarnings) {
  if (!on_path("groff")) GTEST_SKIP() << "groff not installed (Debian package groff-base)";
  const fs::path dir = TOLVO_MAN_DIR;
  for (const char* name : {"tolvo.1", "tolvo-agent-wakeup.1", "tolvo-dispatcher-status.1",
                           "tolvo-ci-workflow.1", "tolvo-completion-bash.1"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  e2e::TempDir scratch("tolvo-man");
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".1") continue;
    ++pages;
    SCOPED_TRACE(entry.path().filename().string());
    e2e::Child groff({.argv = {"groff", "-man", "-Tutf8", "-ww", entry.path().string()},
                      .output_dir = scratch.path()});
    e2e::Outcome outcome = groff.outcome();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("SEE ALSO"), std::string::npos);
  }
  EXPECT_GT(pages, 20);

  e2e::Child wakeup({.argv = {"groff", "-man", "-Tascii", "-ww", (dir / "tolvo-agent-wakeup.1").string()},
                     .output_dir = scratch.path(), .env = {"MANWIDTH=200"}});
  // Bold and underline come as overstrikes in ascii output; drop them.
  const std::string text =
      std::regex_replace(wakeup.outcome().out, std::regex(".\x08"), std::string());
  EXPECT_NE(text.find("--port int"), std::string::npos) << text;
  EXPECT_NE(text.find("(default 19999)"), std::string::npos) << text;
  EXPECT_NE(text.find("tolvo-agent(1)"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolvo
