// The configuration file as a user meets it: `tolvo config show`, help texts
// with the defaults in force, commands that take a setting, and commands that
// never read the file.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  void write_config(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }

  e2e::Outcome tolvo(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), TOLVO_BINARY);
    env.push_back("HOME=" + dir_.str());
    env.push_back("TOLVO_CONFIG=" + (dir_ / "config.yaml"));
    e2e::Child child({.argv = std::move(args), .cwd = dir_.path(), .output_dir = dir_.path(), .env = std::move(env),
                      .env_drop = {"TOLVO_REPO=", "TOLVO_RELAY_URL=", "TOLVO_FORGEJO_URL=",
                                   "TOLVO_MATRIX_HOMESERVER=", "TOLVO_SOURCEBOT_URL=",
                                   "TOLVO_DISPATCHER_PORT=", "TOLVO_SLOTS="}});
    return child.outcome();
  }

  e2e::TempDir dir_{"tolvo-config-e2e"};
};

TEST_F(ConfigE2E, ShowNamesEverySettingItsValueAndWhereItCameFrom) {
  write_config("relay_url: https://bot:hunter2@relay.example.org\nrepo: team/app\ncolour: blue\n");
  e2e::Outcome shown = tolvo({"config", "show"}, {"TOLVO_DISPATCHER_PORT=18090"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string file = dir_ / "config.yaml";
  EXPECT_THAT(shown.out, ::testing::ContainsRegex("relay_url +https://bot:\\*\\*\\*@relay.example.org +" + file + ":1\n"));
  EXPECT_THAT(shown.out, ::testing::ContainsRegex("repo +team/app +" + file + ":2\n"));
  EXPECT_THAT(shown.out, ::testing::ContainsRegex("dispatcher_port +18090 +TOLVO_DISPATCHER_PORT\n"));
  EXPECT_THAT(shown.out, ::testing::ContainsRegex("forgejo_url +https://forge.example.invalid +default\n"));
  EXPECT_EQ(shown.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(shown.err, "warning: " + file + ":3: unknown setting \"colour\" (ignored)\n");
}

TEST_F(ConfigE2E, HelpShowsTheDefaultInForceAndABadValueFailsOnlyTheCommandsThatUseIt) {
  write_config("repo: team/app\ndispatcher_port: many\n");
  e2e::Outcome help = tolvo({"ci", "workflow", "list", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("repo in owner/name form (default \"team/app\")"));
  EXPECT_THAT(help.out, HasSubstr("Forgejo hostname (default \"forge.example.invalid\")"));

  e2e::Outcome status = tolvo({"dispatcher", "status"});
  EXPECT_EQ(status.status, 1);
  const std::string message =
      dir_ / "config.yaml" + std::string(":2: dispatcher_port: expected a port number from 1 to 65535, got \"many\"");
  EXPECT_THAT(status.err, HasSubstr("Error: " + message + "\n"));
  // A flag on the command line means the setting is never looked at.
  e2e::Outcome flagged = tolvo({"dispatcher", "status", "--dispatcher-port", "1"});
  EXPECT_THAT(flagged.err, HasSubstr("no dispatcher answers at http://127.0.0.1:1"));
}

// Start-up stays cheap: a command without settings does not read the file.
TEST_F(ConfigE2E, CommandsWithoutSettingsNeverReadTheFile) {
  write_config("colour: blue\nrepo: [\n");
  fs::create_directories(dir_.path() / "tolvo-slot-3");
  e2e::Child child({.argv = {TOLVO_BINARY, "agent", "slot-info"}, .cwd = dir_.path() / "tolvo-slot-3",
                    .output_dir = dir_.path(), .env = {"TOLVO_CONFIG=" + (dir_ / "config.yaml")}});
  e2e::Outcome info = child.outcome();
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, "");
}

}  // namespace
}  // namespace tolvo
