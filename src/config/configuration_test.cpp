#include "config/configuration.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "config/commands.hpp"
#include "config/flag_binding.hpp"
#include "support/temp_dir.hpp"

namespace tolvo::config {
namespace {

using ::testing::HasSubstr;
using test_support::TempDir;

// A scratch user file and system file, and an environment of our own.
struct Sources {
  TempDir dir{"tolvo-config"};
  std::map<std::string, std::string> env;

  std::string user() const { return dir / "user.yaml"; }
  std::string system() const { return dir / "system.yaml"; }
  void write(const std::string& path, const std::string& text) const { std::ofstream(path) << text; }

  Inputs inputs(bool named = false) const {
    Inputs in;
    in.env = [env = env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    in.files = {user(), system()};
    in.files_named = named;
    return in;
  }
};

// A value of `setting` that says where it was written.
std::string sample(const SettingInfo& setting, const std::string& tag) {
  switch (setting.kind) {
    case Kind::url: return "https://" + tag + ".example.org";
    case Kind::repo: return tag + "/repo";
    case Kind::port: return std::to_string(20000 + static_cast<int>(tag.size()) * 7);
    case Kind::slot_list: return "slot-" + tag + "=http://127.0.0.1:19999";
  }
  return "";
}

std::string yaml_line(const SettingInfo& setting, const std::string& value) {
  if (setting.kind == Kind::slot_list) return std::string(setting.key) + ":\n  - " + value + "\n";
  return std::string(setting.key) + ": " + value + "\n";
}

// The value a command gets for a flag bound to `setting`, given `args`.
std::vector<std::string> flag_value(const SettingInfo& setting, const Configuration& configuration,
                                    const std::vector<std::string>& args) {
  cli::Command root("tolvo", "test");
  cli::Command& command = root.add("probe", "probe");
  std::string text;
  int number = 0;
  std::vector<std::string> list;
  switch (setting.kind) {
    case Kind::port: command.flag_int("value", &number, 1, "value"); break;
    case Kind::slot_list: command.flag_string_list("value", &list, "value"); break;
    default: command.flag_string("value", &text, "", "value"); break;
  }
  bind(command, "value", setting.setting, Form::value,
       [&configuration]() -> const Configuration& { return configuration; });
  std::vector<std::string> seen;
  command.run = [&](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    if (setting.kind == Kind::port) seen = {std::to_string(number)};
    else if (setting.kind == Kind::slot_list) seen = list;
    else seen = {text};
    return ok();
  };
  std::ostringstream out, err;
  root.set_output(&out, &err);
  std::vector<std::string> full = {"probe"};
  full.insert(full.end(), args.begin(), args.end());
  EXPECT_EQ(cli::execute(root, full), 0) << err.str();
  return seen;
}

// Every setting, every level: the highest level that gives a value wins.
TEST(ConfigurationPrecedence, FlagThenEnvironmentThenUserThenSystemThenDefault) {
  enum Level { flag, env, user, system, none };
  for (const SettingInfo& setting : all_settings()) {
    for (Level top : {flag, env, user, system, none}) {
      SCOPED_TRACE(std::string(setting.key) + " from level " + std::to_string(top));
      Sources sources;
      std::vector<std::string> args;
      // Every level from `top` down holds a value of its own.
      if (top <= flag) args = {"--value", sample(setting, "flag")};
      if (top <= env) sources.env[std::string(setting.env)] = sample(setting, "env");
      sources.write(sources.user(), top <= user ? yaml_line(setting, sample(setting, "user")) : "");
      sources.write(sources.system(), top <= system ? yaml_line(setting, sample(setting, "system")) : "");
      const Configuration configuration(sources.inputs());

      const std::string winner = top == flag ? "flag" : top == env ? "env" : top == user ? "user"
                                 : top == system ? "system" : "";
      std::vector<std::string> expected;
      if (!winner.empty()) expected = {sample(setting, winner)};
      else if (!setting.build_default.empty()) expected = {setting.build_default};
      EXPECT_EQ(flag_value(setting, configuration, args), expected);

      auto resolved = configuration.resolve(setting.setting);
      ASSERT_TRUE(resolved) << resolved.error().message();
      const std::string origin = top == env ? std::string(setting.env)
                                 : top == user ? sources.user() + ":1"
                                 : top == system ? sources.system() + ":1" : "default";
      if (top != flag) EXPECT_EQ(resolved->origin, origin);
    }
  }
}

TEST(ConfigurationPrecedence, SlotFlagsReplaceTheConfiguredSlots) {
  Sources sources;
  sources.write(sources.user(), "slots:\n  - a=http://127.0.0.1:1\n  - b=http://127.0.0.1:2\n");
  const Configuration configuration(sources.inputs());
  const SettingInfo& slots = info(Setting::slots);
  EXPECT_EQ(flag_value(slots, configuration, {}),
            (std::vector<std::string>{"a=http://127.0.0.1:1", "b=http://127.0.0.1:2"}));
  EXPECT_EQ(flag_value(slots, configuration, {"--value", "c=http://127.0.0.1:3"}),
            (std::vector<std::string>{"c=http://127.0.0.1:3"}));
}

TEST(ConfigurationPrecedence, SlotsInTheEnvironmentAreSeparatedByBlanks) {
  Sources sources;
  sources.env["TOLVO_SLOTS"] = " a=http://127.0.0.1:1\tb=http://127.0.0.1:2 ";
  auto resolved = Configuration(sources.inputs()).resolve(Setting::slots);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->values, (std::vector<std::string>{"a=http://127.0.0.1:1", "b=http://127.0.0.1:2"}));
}

TEST(ConfigurationPrecedence, HostAndLocalUrlFormsDeriveFromTheSetting) {
  Sources sources;
  sources.write(sources.user(), "forgejo_url: https://bot:pw@forge.example.org:3000/\ndispatcher_port: 18090\n");
  const Configuration configuration(sources.inputs());
  auto value_of = [&](Setting setting, Form form) {
    cli::Command root("tolvo", "test");
    cli::Command& command = root.add("probe", "probe");
    std::string text;
    command.flag_string("value", &text, "", "value");
    bind(command, "value", setting, form, [&]() -> const Configuration& { return configuration; });
    command.run = [](cli::Command&, const std::vector<std::string>&) { return ok(); };
    std::ostringstream out, err;
    root.set_output(&out, &err);
    EXPECT_EQ(cli::execute(root, {"probe"}), 0) << err.str();
    return text;
  };
  EXPECT_EQ(value_of(Setting::forgejo_url, Form::host), "forge.example.org:3000");
  EXPECT_EQ(value_of(Setting::forgejo_url, Form::value), "https://bot:pw@forge.example.org:3000");
  EXPECT_EQ(value_of(Setting::dispatcher_port, Form::local_url), "http://127.0.0.1:18090");
}

TEST(ConfigurationHelp, ShowsTheDefaultInForce) {
  Sources sources;
  sources.env["TOLVO_REPO"] = "team/product";
  const Configuration configuration(sources.inputs());
  cli::Command root("tolvo", "test");
  cli::Command& command = root.add("probe", "probe");
  std::string repo;
  command.flag_string("repo", &repo, "quarnell/tolvo", "repo in owner/name form");
  bind(command, "repo", Setting::repo, Form::value, [&]() -> const Configuration& { return configuration; });
  command.run = [](cli::Command&, const std::vector<std::string>&) { return ok(); };
  std::ostringstream out, err;
  root.set_output(&out, &err);
  ASSERT_EQ(cli::execute(root, {"probe", "--help"}), 0);
  EXPECT_THAT(out.str(), HasSubstr("repo in owner/name form (default \"team/product\")"));
}

// What a bad file says, and when.
TEST(ConfigurationFiles, BadFilesAreReportedWithFileAndLine) {
  struct Case {
    const char* name;
    std::string text;      // the user file
    Setting asked;
    std::string error;     // empty: resolves
    std::string warning;   // empty: none
  };
  Sources probe;
  const std::string F = probe.user();
  const std::vector<Case> cases = {
      {"unknown key", "repo: a/b\ncolour: blue\n", Setting::repo, "",
       F + ":2: unknown setting \"colour\" (ignored)"},
      {"list for a text", "relay_url: https://r.example\nrepo: [a, b]\n", Setting::repo,
       F + ":2: repo: expected a text, got a list", ""},
      {"text for a list", "slots: a=http://127.0.0.1:1\n", Setting::slots,
       F + ":1: slots: expected a list of name=URL texts, got a text", ""},
      {"slot without URL", "slots:\n  - tolvo-slot-1\n", Setting::slots,
       F + ":1: slots: expected name=URL, got \"tolvo-slot-1\"", ""},
      {"port out of range", "dispatcher_port: 70000\n", Setting::dispatcher_port,
       F + ":1: dispatcher_port: expected a port number from 1 to 65535, got \"70000\"", ""},
      {"URL without scheme", "forgejo_url: forge.example.org\n", Setting::forgejo_url,
       F + ":1: forgejo_url: expected an http:// or https:// URL, got \"forge.example.org\"", ""},
      {"repository without owner", "repo: tolvo\n", Setting::repo,
       F + ":1: repo: expected owner/name, got \"tolvo\"", ""},
      {"not YAML", "repo: [a\n", Setting::repo, F + ":2: not YAML: ", ""},
      {"not a mapping", "- repo\n", Setting::repo, F + ": expected a mapping of settings, got a list", ""},
      // A bad value matters only to the commands that use it.
      {"bad value of another setting", "dispatcher_port: x\nrepo: a/b\n", Setting::repo, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources;
    std::string text = c.text;
    sources.write(sources.user(), text);
    const Configuration configuration(sources.inputs());
    auto resolved = configuration.resolve(c.asked);
    // The scratch directory differs per case; compare with this case's path.
    auto expect = [&](std::string message) {
      const auto at = message.find(F);
      if (at != std::string::npos) message.replace(at, F.size(), sources.user());
      return message;
    };
    if (c.error.empty()) {
      EXPECT_TRUE(resolved) << resolved.error().message();
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_THAT(resolved.error().message(), ::testing::StartsWith(expect(c.error)));
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(configuration.warnings().empty());
    } else {
      EXPECT_THAT(configuration.warnings(), ::testing::ElementsAre(expect(c.warning)));
    }
  }
}

TEST(ConfigurationFiles, UnreadableAndMissingFiles) {
  Sources sources;
  std::filesystem::create_directory(sources.user());  // a directory cannot be read as a file
  sources.write(sources.system(), "repo: sys/repo\n");
  sources.env["TOLVO_RELAY_URL"] = "https://relay.example.org";
  const Configuration configuration(sources.inputs());
  // The environment decides before the unreadable file is reached.
  EXPECT_TRUE(configuration.resolve(Setting::relay_url));
  auto repo = configuration.resolve(Setting::repo);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().message(),
            "reading configuration: read " + sources.user() + ": is a directory");

  // Missing user and system files are skipped; a file named by TOLVO_CONFIG must exist.
  Sources empty;
  EXPECT_TRUE(Configuration(empty.inputs()).resolve(Setting::repo));
  auto named = Configuration(empty.inputs(true)).resolve(Setting::repo);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(),
            "reading configuration: open " + empty.user() + ": no such file or directory");
}

TEST(ConfigurationFiles, BadEnvironmentValueNamesTheVariable) {
  Sources sources;
  sources.env["TOLVO_DISPATCHER_PORT"] = "eighty";
  auto port = Configuration(sources.inputs()).resolve(Setting::dispatcher_port);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(),
            "TOLVO_DISPATCHER_PORT: expected a port number from 1 to 65535, got \"eighty\"");
}

TEST(ConfigShow, EverySettingWithItsOriginAndSecretsMasked) {
  Sources sources;
  sources.write(sources.user(), "relay_url: https://bot:s3cret@relay.example.org/\n");
  sources.write(sources.system(), "dispatcher_port: 70000\n");
  sources.env["TOLVO_REPO"] = "team/product";
  std::ostringstream out;
  auto shown = show(Configuration(sources.inputs()), out);
  ASSERT_FALSE(shown);  // the bad port
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("https://bot:***@relay.example.org  " + sources.user() + ":1\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, ::testing::ContainsRegex("repo +team/product +TOLVO_REPO\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("dispatcher_port +\\(invalid\\) +" + sources.system() +
                                                 ":1: dispatcher_port: expected a port"));
  EXPECT_THAT(text, ::testing::ContainsRegex("slots +\\(none\\) +default\n"));
  EXPECT_THAT(text, HasSubstr("file " + sources.user() + ": read\n"));
}

TEST(ConfigSecrets, PasswordsInUrlsAreMasked) {
  EXPECT_EQ(mask_secrets("a=https://u:p@h:1/x b=http://h/y"), "a=https://u:***@h:1/x b=http://h/y");
  EXPECT_EQ(mask_secrets("https://user@h/"), "https://user@h/");
}

}  // namespace
}  // namespace tolvo::config
