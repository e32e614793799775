// The command line as a user meets it: the built binary's output streams and
// exit status for help, mistakes and shell completion.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run;

Outcome tolvo(std::vector<std::string> args, const std::string& dir = "") {
  args.insert(args.begin(), TOLVO_BINARY);
  return run(std::move(args), dir);
}

// The usage block of a command, as its help shows it.
std::string usage_of(std::vector<std::string> path) {
  path.push_back("--help");
  std::string help = tolvo(path).out;
  return help.substr(help.find("Usage:"));
}

TEST(CliE2e, RootAloneListsCommandsInOrderAndSucceeds) {
  Outcome bare = tolvo({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.err, "");
  ASSERT_EQ(bare.out.rfind("QOXA tolvo monorepo toolkit\n\nUsage:\n  tolvo [command]\n\nAvailable Commands:\n", 0), 0u)
      << bare.out;
  std::vector<std::string> names;
  std::size_t at = bare.out.find("Available Commands:\n") + 20;
  while (bare.out.compare(at, 2, "  ") == 0) {
    std::size_t end = bare.out.find('\n', at);
    std::string line = bare.out.substr(at + 2, end - at - 2);
    names.push_back(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << bare.out;
  for (const char* name : {"agent", "completion", "help"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(bare.out.substr(bare.out.size() - 68),
            "\nUse \"tolvo [command] --help\" for more information about a command.\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"--help"}, {"-h"}}) {
    EXPECT_EQ(tolvo(args), bare) << args[0];
  }
}

TEST(CliE2e, GroupAloneWithUnknownWordOrAskedForHelpPrintsItsHelp) {
  Outcome bare = tolvo({"agent"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(bare.out.rfind("Agent session utilities (relay registration, wakeup listener)\n\n"
                           "Usage:\n  tolvo agent [command]\n\nAvailable Commands:\n",
                           0),
            0u)
      << bare.out;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"agent", "bogus"}, {"agent", "--help"}, {"help", "agent"}, {"agent", "-h"}}) {
    EXPECT_EQ(tolvo(args), bare) << args[1];
  }
}

TEST(CliE2e, UnknownRootWordFailsWithHintAndSuggestions) {
  struct Case {
    std::string word;
    std::string text;
  };
  const Case cases[] = {
      {"foo", "unknown command \"foo\" for \"tolvo\""},
      {"agnet", "unknown command \"agnet\" for \"tolvo\"\n\nDid you mean this?\n\tagent\n"},
      {"ag", "unknown command \"ag\" for \"tolvo\"\n\nDid you mean this?\n\tagent\n\tci\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvo({c.word, "wakeup"}),
              (Outcome{1, "", "Error: " + c.text + "\nRun 'tolvo --help' for usage.\n" + c.text + "\n"}));
  }
}

TEST(CliE2e, FailuresPrintErrorUsageBlankLineAndTextAgain) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> command;  // whose usage is printed
    std::string text;
  };
  const Case cases[] = {
      {{"agent", "opened-pr"}, {"agent", "opened-pr"}, "accepts 1 arg(s), received 0"},
      {{"agent", "opened-pr", "1", "2"}, {"agent", "opened-pr"}, "accepts 1 arg(s), received 2"},
      {{"completion", "bash", "extra"}, {"completion", "bash"}, "unknown command \"extra\" for \"tolvo completion bash\""},
      {{"agent", "slot-info", "--foo"}, {"agent", "slot-info"}, "unknown flag: --foo"},
      {{"agent", "wakeup", "--issue"}, {"agent", "wakeup"}, "flag needs an argument: --issue"},
      {{"agent", "wakeup", "--issue", "abc"},
       {"agent", "wakeup"},
       "invalid argument \"abc\" for \"--issue\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"completion", "zsh", "--no-descriptions=maybe"},
       {"completion", "zsh"},
       "invalid argument \"maybe\" for \"--no-descriptions\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
      {{"agent", "-x"}, {"agent"}, "unknown shorthand flag: 'x' in -x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvo(c.args), (Outcome{1, "", "Error: " + c.text + "\n" + usage_of(c.command) + "\n" + c.text + "\n"}))
        << c.text;
  }
  EXPECT_EQ(usage_of({"agent", "opened-pr"}).rfind("Usage:\n  tolvo agent opened-pr <pr> [flags]\n\nFlags:\n", 0), 0u);
}

TEST(CliE2e, LeafIgnoresWordsItDoesNotUse) {
  e2e::TempDir scratch("tolvo-cli");
  ASSERT_FALSE(scratch.path().empty());
  fs::path slot = scratch.path() / "tolvo-slot-3";
  fs::create_directories(slot);
  Outcome plain = tolvo({"agent", "slot-info"}, slot.string());
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(tolvo({"agent", "slot-info", "extra", "words"}, slot.string()), plain);
}

TEST(CliE2e, UnknownHelpTopicShowsRootUsageOnStandardError) {
  Outcome topic = tolvo({"help", "nope"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_EQ(topic.out, "");
  EXPECT_EQ(topic.err.rfind("Unknown help topic [`nope`]\nUsage:\n  tolvo [command]\n", 0), 0u) << topic.err;
}

TEST(CliE2e, CompletionRequestPrintsCandidatesAndDirective) {
  EXPECT_EQ(tolvo({"__complete", "ag"}),
            (Outcome{0, "agent\tAgent session utilities (relay registration, wakeup listener)\n:4\n",
                     "Completion ended with directive: NoFileComp\n"}));
  EXPECT_EQ(tolvo({"__completeNoDesc", "agent", "slot-"}).out, "slot-info\n:4\n");
  EXPECT_EQ(tolvo({"__completeNoDesc", "agent", "wakeup", "--iss"}).out, "--issue\n:4\n");
  EXPECT_EQ(tolvo({"__completeNoDesc", "completion", ""}).out, "bash\nfish\npowershell\nzsh\n:4\n");
}

class CompletionScriptTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string save(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // Sources the script in a bash without any start-up files and calls its
  // completion function as bash's programmable completion would.
  Outcome complete_in_bash(const std::string& script, const std::string& words, int cword, int type) {
    std::string path = save("tolvo.bash", script);
    std::string program = "source '" + path + "'\n" +
                          "COMP_WORDS=(" + words + ")\n" +
                          "COMP_CWORD=" + std::to_string(cword) + "\n" +
                          "COMP_TYPE=" + std::to_string(type) + "\n" +
                          "COLUMNS=200\n"
                          "complete -p tolvo\n"
                          "__tolvo_complete\n"
                          "printf '<%s>\\n' \"${COMPREPLY[@]}\"\n";
    return run({"bash", "--norc", "--noprofile", "-c", program});
  }

  e2e::TempDir scratch_{"tolvo-comp"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(CompletionScriptTest, BashScriptCompletesCommandNames) {
  Outcome script = tolvo({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  EXPECT_EQ(run({"bash", "-n", save("syntax.bash", script.out)}).status, 0);
  const std::string bin = std::string("'") + TOLVO_BINARY + "'";

  Outcome one = complete_in_bash(script.out, bin + " ag", 1, 9);
  EXPECT_EQ(one.out, "complete -o default -F __tolvo_complete tolvo\n<agent>\n") << one.err;

  // A second Tab lists the choices with their descriptions.
  Outcome listed = complete_in_bash(script.out, bin + " agent d", 2, 63);
  EXPECT_EQ(listed.out,
            "complete -o default -F __tolvo_complete tolvo\n"
            "<deregister  (Deregister a wakeup URL from the relay (one-shot))>\n"
            "<done        (Signal the dispatcher that this slot has finished its assigned work)>\n");

  Outcome plain = complete_in_bash(tolvo({"completion", "bash", "--no-descriptions"}).out, bin + " agent d", 2, 63);
  EXPECT_EQ(plain.out, "complete -o default -F __tolvo_complete tolvo\n<deregister>\n<done>\n");

  Outcome flag = complete_in_bash(script.out, bin + " agent wakeup --rel", 3, 9);
  EXPECT_EQ(flag.out, "complete -o default -F __tolvo_complete tolvo\n<--relay>\n");
}

TEST_F(CompletionScriptTest, EveryShellGetsAScriptCallingTheRequestCommand) {
  struct Case {
    std::string shell;
    std::string first_line;
  };
  const Case cases[] = {
      {"bash", "# bash completion for tolvo"},
      {"zsh", "#compdef tolvo"},
      {"fish", "# fish completion for tolvo"},
      {"powershell", "# powershell completion for tolvo"},
  };
  for (const auto& c : cases) {
    Outcome with = tolvo({"completion", c.shell});
    Outcome without = tolvo({"completion", c.shell, "--no-descriptions"});
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.out.rfind(c.first_line, 0), 0u) << c.shell;
    EXPECT_NE(with.out.find(" __complete "), std::string::npos) << c.shell;
    EXPECT_NE(without.out.find(" __completeNoDesc "), std::string::npos) << c.shell;
    for (const char* checker : {"zsh", "fish"}) {
      if (c.shell != checker) continue;
      // Only where the shell is installed; the check is its own parser.
      if (run({"sh", "-c", std::string("command -v ") + checker}).status != 0) continue;
      EXPECT_EQ(run({checker, "-n", save("script." + c.shell, with.out)}).status, 0) << c.shell;
    }
  }
}

}  // namespace
}  // namespace tolvo
