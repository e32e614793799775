// What the package installs besides the program: the systemd user units and
// the man pages, checked with the tools that read them.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

const fs::path units_dir = fs::path(TOLVO_SOURCE_DIR) / "packaging" / "systemd";
const std::vector<std::string> unit_names = {"tolvo-dispatcher.service", "tolvo-wakeup@.service"};

// The full path of a program on the search path; empty when there is none.
std::string on_path(const std::string& program) {
  e2e::Outcome found = e2e::run({"sh", "-c", "command -v " + program});
  return found.status == 0 ? found.out.substr(0, found.out.size() - 1) : "";
}

TEST(SystemdUnits, VerifyCleanWithTheBuiltProgram) {
  if (on_path("systemd-analyze").empty()) {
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
  e2e::Child verify({.argv = {on_path("systemd-analyze"), "verify", "--user", "--man=no",
                              (dir / "tolvo-dispatcher.service").string(),
                              (dir / "tolvo-wakeup@tolvo-slot-1.service").string()},
                     .output_dir = scratch.path(),
                     .env = {"HOME=" + scratch.path().string(),
                             "XDG_RUNTIME_DIR=" + (scratch.path() / "run").string()}});
  e2e::Outcome outcome = verify.outcome();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Warnings (an unknown key, a misspelt section) do not change the status.
  EXPECT_EQ(outcome.err, "");

  // The sandbox rates "OK" (exposure 5.0 or lower): the threshold makes a
  // higher exposure fail.
  for (const char* unit : {"tolvo-dispatcher.service", "tolvo-wakeup@tolvo-slot-1.service"}) {
    SCOPED_TRACE(unit);
    e2e::Child security({.argv = {on_path("systemd-analyze"), "security", "--offline=true", "--user",
                                  "--threshold=50", "--no-pager", (dir / unit).string()},
                         .output_dir = scratch.path(),
                         .env = {"HOME=" + scratch.path().string(),
                                 "XDG_RUNTIME_DIR=" + (scratch.path() / "run").string()}});
    e2e::Outcome rated = security.outcome();
    EXPECT_EQ(rated.status, 0) << rated.out << rated.err;
    EXPECT_NE(rated.out.find("Overall exposure level"), std::string::npos) << rated.out;
  }
}

// Tokens on a command line are visible to every user of the machine.
TEST(SystemdUnits, TokensNeverOnTheCommandLineAndServicesRestartAndStopCleanly) {
  for (const std::string& name : unit_names) {
    SCOPED_TRACE(name);
    std::istringstream lines(e2e::slurp(units_dir / name));
    bool restart = false, sigterm = false, env_file = false, no_retry_on_config = false, nofile = false,
         private_users = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ExecStart=")) {
        EXPECT_EQ(std::regex_search(line, std::regex("token", std::regex::icase)), false) << line;
      }
      // A user manager has no such target: naming it only delays start-up.
      EXPECT_EQ(line.find("network-online.target"), std::string::npos) << line;
      restart |= line == "Restart=on-failure";
      sigterm |= line == "KillSignal=SIGTERM";
      env_file |= std::regex_match(line, std::regex("EnvironmentFile=-?%h/\\.config/tolvo/.*"));
      no_retry_on_config |= line == "RestartPreventExitStatus=78";
      nofile |= line == "LimitNOFILE=65536";
      // Without it a user manager ignores the file-system sandbox.
      private_users |= line == "PrivateUsers=yes";
    }
    EXPECT_TRUE(restart);
    EXPECT_TRUE(sigterm);
    EXPECT_TRUE(env_file);
    EXPECT_TRUE(no_retry_on_config);
    EXPECT_TRUE(nofile);
    EXPECT_TRUE(private_users);
  }
}

// Every page of the tree renders without a single groff warning, and a page
// shows the flags with their defaults and points to its neighbours.
TEST(ManPages, OnePerCommandRenderWithoutWarnings) {
  if (on_path("groff").empty()) GTEST_SKIP() << "groff not installed (Debian package groff-base)";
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
    e2e::Child groff({.argv = {on_path("groff"), "-man", "-Tutf8", "-ww", entry.path().string()},
                      .output_dir = scratch.path()});
    e2e::Outcome outcome = groff.outcome();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // Bold and underline come as overstrikes; drop them.
    const std::string text = std::regex_replace(outcome.out, std::regex(".\x08"), std::string());
    EXPECT_NE(text.find("SEE ALSO"), std::string::npos) << text;
    EXPECT_NE(text.find("EXIT STATUS"), std::string::npos) << text;
  }
  EXPECT_GT(pages, 20);

  e2e::Child wakeup({.argv = {on_path("groff"), "-man", "-Tascii", "-ww", (dir / "tolvo-agent-wakeup.1").string()},
                     .output_dir = scratch.path(), .env = {"MANWIDTH=200"}});
  const std::string text =
      std::regex_replace(wakeup.outcome().out, std::regex(".\x08"), std::string());
  EXPECT_NE(text.find("--port int"), std::string::npos) << text;
  EXPECT_NE(text.find("(default 19999)"), std::string::npos) << text;
  EXPECT_NE(text.find("tolvo-agent(1)"), std::string::npos) << text;
  // The settings behind its defaults, and the status that stops restarts.
  EXPECT_NE(text.find("ENVIRONMENT"), std::string::npos) << text;
  EXPECT_NE(text.find("TOLVO_RELAY_URL"), std::string::npos) << text;
  EXPECT_NE(text.find("/etc/tolvo/config.yaml"), std::string::npos) << text;
  EXPECT_NE(text.find("78"), std::string::npos) << text;

  // Each neighbour once (the root page used to name tolvo-completion twice).
  const std::string root = e2e::slurp(dir / "tolvo.1");
  const auto see_also = root.substr(root.find(".SH SEE ALSO"));
  const auto first = see_also.find("tolvo\\-completion");
  ASSERT_NE(first, std::string::npos) << see_also;
  EXPECT_EQ(see_also.find("tolvo\\-completion", first + 1), std::string::npos) << see_also;
}

// The shared libraries an executable names (DT_NEEDED), sorted, without its
// dynamic loader, which every such program maps.
std::vector<std::string> needed_libraries(const std::string& program) {
  e2e::Outcome headers = e2e::run({on_path("readelf"), "--dynamic", "--program-headers", "--wide", program});
  EXPECT_EQ(headers.status, 0) << headers.err;
  std::smatch interpreter;
  static const std::regex interpreter_line(R"(program interpreter: (?:.*/)?([^/\]]+)\])");
  EXPECT_TRUE(std::regex_search(headers.out, interpreter, interpreter_line)) << headers.out;
  std::vector<std::string> names;
  static const std::regex line(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(headers.out.begin(), headers.out.end(), line), end; it != end; ++it) {
    if ((*it)[1] != interpreter[1]) names.push_back((*it)[1]);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each shared library costs every run of a one-shot command its mapping and
// relocations: the program loads none beyond those of an empty program linked
// the same way (a library referenced only by code the link then drops, as
// libm by the standard library's floating-point formatting, stays named).
TEST(Executable, LoadsNoSharedLibraryBeyondAnEmptyProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes are shared libraries of their own";
#endif
  if (on_path("readelf").empty()) GTEST_SKIP() << "readelf not installed (Debian package binutils)";
  const fs::path empty = fs::path(TOLVO_BUILD_DIR) / "tolvo-empty";
  ASSERT_TRUE(fs::exists(empty)) << empty;
  const std::vector<std::string> program = needed_libraries(TOLVO_BINARY);
  EXPECT_FALSE(program.empty());
  EXPECT_EQ(program, needed_libraries(empty.string()));
}

// Builds the package from this build (a few seconds: everything is built
// already), unpacks it without installing it and runs what it holds.
TEST(DebianPackage, HoldsTheProgramPagesCompletionsAndUnitsAndTheyWork) {
  if (on_path("cpack").empty() || on_path("dpkg-deb").empty()) GTEST_SKIP() << "cpack or dpkg-deb not installed";
  e2e::TempDir scratch("tolvo-deb");
  const fs::path out = scratch.path() / "out";
  e2e::Child cpack({.argv = {on_path("cpack"), "-G", "DEB", "--config",
                             std::string(TOLVO_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.string()},
                    .output_dir = scratch.path()});
  e2e::Outcome built = cpack.outcome();
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // tolvo_<version>_amd64.deb, with the version the program reports.
  const std::string version_line = e2e::run({TOLVO_BINARY, "--version"}).out;
  ASSERT_TRUE(version_line.starts_with("tolvo ")) << version_line;
  const std::string version = version_line.substr(6, version_line.size() - 7);
  const fs::path deb = out / ("tolvo_" + version + "_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << built.out;

  // The binary needs glibc alone (a sanitizer build also needs its runtime).
  e2e::Outcome depends = e2e::run({"dpkg-deb", "-f", deb.string(), "Depends"});
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(std::regex_match(depends.out, std::regex("libc6 \\(>= [0-9.]+\\)\n"))) << depends.out;
#else
  EXPECT_NE(depends.out.find("libc6 (>= "), std::string::npos) << depends.out;
#endif

  const fs::path root = scratch.path() / "root";
  ASSERT_EQ(e2e::run({"dpkg-deb", "-x", deb.string(), root.string()}).status, 0);
  for (const char* path :
       {"usr/bin/tolvo", "usr/share/bash-completion/completions/tolvo",
        "usr/share/zsh/vendor-completions/_tolvo", "usr/share/fish/vendor_completions.d/tolvo.fish",
        "usr/share/man/man1/tolvo.1.gz", "usr/share/man/man1/tolvo-agent-wakeup.1.gz",
        "usr/share/man/man1/tolvo-dispatcher-status.1.gz", "usr/lib/systemd/user/tolvo-dispatcher.service",
        "usr/lib/systemd/user/tolvo-wakeup@.service", "usr/share/doc/tolvo/README.md", "usr/share/doc/tolvo/config.yaml.example",
        "usr/share/doc/tolvo/copyright", "usr/share/doc/tolvo/changelog.gz"}) {
    EXPECT_TRUE(fs::exists(root / path)) << path;
  }

  const std::string bin = (root / "usr/bin/tolvo").string();
  EXPECT_EQ(e2e::run({bin, "--version"}),
            (e2e::Outcome{0, version_line, ""}));

  // bash completes `tolvo ag` with the packaged script and the packaged program.
  const std::string program =
      "PATH='" + (root / "usr/bin").string() + "':$PATH\n"
      "source '" + (root / "usr/share/bash-completion/completions/tolvo").string() + "'\n"
      "COMP_WORDS=(tolvo ag)\nCOMP_CWORD=1\nCOMP_TYPE=9\nCOLUMNS=200\n"
      "__tolvo_complete\nprintf '<%s>\\n' \"${COMPREPLY[@]}\"\n";
  e2e::Outcome completed = e2e::run({"bash", "--norc", "--noprofile", "-c", program});
  EXPECT_EQ(completed.out, "<agent>\n") << completed.err;

  if (on_path("lintian").empty()) {
    std::cerr << "lintian not installed (Debian package lintian); package not checked\n";
    return;
  }
  e2e::Child lintian({.argv = {on_path("lintian"), "--fail-on", "error", deb.string()},
                      .output_dir = scratch.path()});
  e2e::Outcome verdict = lintian.outcome();
  EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
  EXPECT_EQ(verdict.out.find("E: "), std::string::npos) << verdict.out;
}

}  // namespace
}  // namespace tolvo
