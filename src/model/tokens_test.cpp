/*
 * Runs the token lookups for Forgejo, Matrix and Sourcebot against a scratch home directory, to
 * pin down which source wins and what error comes back when none has a token. The fixture clears
 * the token variables and moves the process into the scratch directory. The table tests then go
 * row by row: remove what the last row left, set variables and files, resolve, and compare the
 * token or the exact error text. Two further tests call the URL host and tea YAML parsers
 * directly, without the fixture. Environment and working directory belong to the whole process, so
 * these tests cannot share a process with threads that use either.
 */
#include "model/tokens.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "model/tea_config.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// A scratch home, no token variables, and the working directory outside any
// slot; everything is restored afterwards.
class TokenSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root, the remove_all calls in the tests would act on paths relative to the
    // working directory. A fatal failure here makes GoogleTest skip the test body.
    ASSERT_FALSE(root_.empty());
    for (const char* name : {"TOLVO_CREDENTIALS_PATH", "FORGEJO_TOKEN", "MATRIX_TOKEN",
                             "MATRIX_BOT_TOKEN", "SOURCEBOT_TOKEN"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", root_.c_str(), 1);
    // Must be read before the move on the next line, since TearDown returns to it.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  // Runs before the fixture's members are destroyed, so the process has left the scratch directory
  // by the time scratch_ goes away.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Makes the missing parent folders and replaces a file that is already there. The stream is a
  // temporary, so the text is flushed and closed at the end of that statement, before a resolver
  // opens the file.
  void write(const std::string& relative, const std::string& text) {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // 1 picks the path that is looked at first; any other number picks the second.
  void write_tea(int which, const std::string& yaml) {
    write(which == 1 ? ".config/tea/config.yml" : "Library/Application Support/tea/config.yml", yaml);
  }
  // Goes one folder below the slot's own, as in work/tolvo-slot-3/src, so the slot has to be found
  // from a parent of the working directory. Entering the same slot again in a later row is fine:
  // create_directories accepts folders that exist.
  void enter_slot(const std::string& name) {
    fs::path dir = fs::path(root_) / "work" / name / "src";
    fs::create_directories(dir);
    fs::current_path(dir);
  }

  test_support::TempDir scratch_{"tolvo-tokens"};
  // Members are initialised in the order they are declared, so this has to stay below scratch_.
  const std::string root_ = scratch_.str();
  fs::path old_cwd_;
  // Built before SetUp changes any of these variables. A test that sets a new variable needs it in
  // this list and in SetUp's loop; otherwise the value could reach other tests.
  test_support::SavedEnv saved_{"HOME", "TOLVO_CREDENTIALS_PATH", "FORGEJO_TOKEN", "MATRIX_TOKEN",
                                "MATRIX_BOT_TOKEN", "SOURCEBOT_TOKEN"};
};

struct TeaCase {
  const char* name;
  const char* env_token;  // FORGEJO_TOKEN, or nullptr
  const char* first;      // first tea file, or nullptr
  const char* second;     // second tea file, or nullptr
  const char* want;       // token, or nullptr for the error
};

// The order is FORGEJO_TOKEN, then the first tea file, then the second. A file that cannot be
// used, or has no login for the host, passes the search on. A login that matches ends it, even
// when its token is empty: that row expects the error although a later login and the second file
// both hold a token.
TEST_F(TokenSources, ForgejoTokenSourceOrder) {
  const TeaCase cases[] = {
      {"variable wins for any host", "env-tok",
       "logins:\n  - url: https://forge.test\n    token: tea-tok\n", nullptr, "env-tok"},
      {"variable without any tea file", "env-tok", nullptr, nullptr, "env-tok"},
      {"tea login for the host", nullptr,
       "logins:\n  - url: https://other.test\n    token: other\n"
       "  - url: https://forge.test\n    token: tea-tok\n",
       nullptr, "tea-tok"},
      {"port after the host still matches", nullptr,
       "logins:\n  - url: https://forge.test:3000/\n    token: port-tok\n", nullptr, "port-tok"},
      {"no scheme never matches", nullptr, "logins:\n  - url: forge.test\n    token: bare\n",
       nullptr, nullptr},
      {"letter case must match", nullptr, "logins:\n  - url: https://Forge.Test\n    token: t\n",
       nullptr, nullptr},
      {"first of two logins wins", nullptr,
       "logins:\n  - url: https://forge.test\n    token: first\n"
       "  - url: https://forge.test\n    token: second\n",
       nullptr, "first"},
      {"empty token of the first match fails", nullptr,
       "logins:\n  - url: https://forge.test\n    token: \"\"\n"
       "  - url: https://forge.test\n    token: later\n",
       "logins:\n  - url: https://forge.test\n    token: second-file\n", nullptr},
      {"second file when the first has no match", nullptr,
       "logins:\n  - url: https://other.test\n    token: o\n",
       "logins:\n  - url: https://forge.test\n    token: second-file\n", "second-file"},
      {"first file not YAML", nullptr, "logins: [unclosed\n",
       "logins:\n  - url: https://forge.test\n    token: second-file\n", "second-file"},
      {"logins of the wrong shape", nullptr, "logins: just-text\n",
       "logins:\n  - url: https://forge.test\n    token: second-file\n", "second-file"},
      {"unparsable URL is skipped", nullptr,
       "logins:\n  - url: \"https://forge.test:port\"\n    token: bad\n"
       "  - url: https://forge.test\n    token: good\n",
       nullptr, "good"},
      {"other keys are ignored", nullptr,
       "preferences: {editor: vi}\nlogins:\n  - name: x\n    url: https://forge.test\n"
       "    token: tea-tok\n    default: true\n",
       nullptr, "tea-tok"},
      {"nothing configured", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tea locations are emptied, or a file from an earlier row would answer for a row that
    // has none.
    fs::remove_all(fs::path(root_) / ".config");
    fs::remove_all(fs::path(root_) / "Library");
    // A row without the variable has to unset it, because the value of the row before would win
    // over any file.
    if (c.env_token) ::setenv("FORGEJO_TOKEN", c.env_token, 1);
    else ::unsetenv("FORGEJO_TOKEN");
    if (c.first) write_tea(1, c.first);
    if (c.second) write_tea(2, c.second);

    auto token = resolveToken("forge.test");
    if (c.want) {
      // ASSERT leaves the whole test, so the rows after a failed one do not run. The message is
      // built only on failure, when there is an error to read; the other branch does the same with
      // the token.
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(*token, c.want);
    } else {
      ASSERT_FALSE(token) << *token;
      EXPECT_EQ(token.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
    }
  }
}

TEST(UrlHostName, BareHostWithoutPortOrBrackets) {
  EXPECT_EQ(url_host_name("https://forge.test:3000/x"), "forge.test");
  // User name and password are dropped along with the port.
  EXPECT_EQ(url_host_name("http://user:pw@forge.test"), "forge.test");
  EXPECT_EQ(url_host_name("https://[::1]:3000/"), "::1");
  // Letter case is kept, which fits the row above where a login for Forge.Test gives no token for
  // forge.test.
  EXPECT_EQ(url_host_name("https://Forge.Test"), "Forge.Test");
  EXPECT_EQ(url_host_name("forge.test"), "");
  EXPECT_EQ(url_host_name(""), "");
  // nullopt stands for text that cannot be parsed as a URL, here a space in the host and below an
  // unclosed bracket.
  EXPECT_EQ(url_host_name("https://forge test/"), std::nullopt);
  EXPECT_EQ(url_host_name("https://[::1/"), std::nullopt);
}

struct MatrixCase {
  const char* name;
  const char* matrix_token;
  const char* bot_token;
  const char* slot;         // working directory inside this slot, or nullptr
  const char* credentials;  // credentials file, or nullptr
  const char* want;
};

// The order is MATRIX_TOKEN, then the entry of the slot the process stands in, then
// MATRIX_BOT_TOKEN. A credentials file that cannot be used is no error of its own: the search goes
// on, and if nothing else is set the usual message comes back.
TEST_F(TokenSources, MatrixTokenSourceOrder) {
  // Slot 3 has a Matrix token, slot 4 has an entry without one, and slot 5, used below, has no
  // entry at all.
  const char* saved = R"({"tolvo-slot-3": {"matrix_token": "slot3"}, "tolvo-slot-4": {"forgejo_token": "f"}})";
  const MatrixCase cases[] = {
      {"MATRIX_TOKEN first", "env", "bot", "tolvo-slot-3", saved, "env"},
      {"slot entry before the bot token", nullptr, "bot", "tolvo-slot-3", saved, "slot3"},
      {"slot without a Matrix token", nullptr, "bot", "tolvo-slot-4", saved, "bot"},
      {"slot without an entry", nullptr, "bot", "tolvo-slot-5", saved, "bot"},
      {"outside any slot", nullptr, "bot", nullptr, saved, "bot"},
      {"damaged file falls through", nullptr, "bot", "tolvo-slot-3", R"({"tolvo-slot-3": {"matr)", "bot"},
      {"empty file falls through", nullptr, "bot", "tolvo-slot-3", "", "bot"},
      {"null file falls through", nullptr, "bot", "tolvo-slot-3", "null", "bot"},
      {"nothing anywhere", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"damaged file and nothing else", nullptr, nullptr, "tolvo-slot-3", "{", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the slot of the row before. The "outside any slot" row follows one that ends in
    // work/tolvo-slot-5/src and would otherwise still be inside it.
    fs::current_path(root_);
    fs::remove_all(fs::path(root_) / ".config");
    if (c.matrix_token) ::setenv("MATRIX_TOKEN", c.matrix_token, 1);
    else ::unsetenv("MATRIX_TOKEN");
    if (c.bot_token) ::setenv("MATRIX_BOT_TOKEN", c.bot_token, 1);
    else ::unsetenv("MATRIX_BOT_TOKEN");
    if (c.credentials) write(".config/tolvo/credentials.json", c.credentials);
    if (c.slot) enter_slot(c.slot);

    auto token = resolveMatrixToken();
    if (c.want) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(*token, c.want);
    } else {
      ASSERT_FALSE(token) << *token;
      EXPECT_EQ(token.error().message(),
                "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', "
                "or set MATRIX_BOT_TOKEN");
    }
  }
}

// Nothing is written at the default place under the home directory, so the token can only come
// from the file the variable names. The slot is still needed to pick the entry.
TEST_F(TokenSources, MatrixTokenReadsTheConfiguredCredentialsPath) {
  write("elsewhere.json", R"({"tolvo-slot-7": {"matrix_token": "from-env-path"}})");
  ::setenv("TOLVO_CREDENTIALS_PATH", (root_ + "/elsewhere.json").c_str(), 1);
  enter_slot("tolvo-slot-7");
  auto token = resolveMatrixToken();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "from-env-path");
}

// The variable comes before the file. The file's text is trimmed, and a file of white space alone
// gives the same error as no file.
TEST_F(TokenSources, SourcebotTokenSourceOrder) {
  struct Case {
    const char* name;
    const char* env;
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"variable first", "env", "file", "env"},
      {"file trimmed", nullptr, "  sb-tok\n", "sb-tok"},
      {"white space only counts as absent", nullptr, " \n\t", nullptr},
      {"no file", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the token file of the row before with it.
    fs::remove_all(fs::path(root_) / ".config");
    if (c.env) ::setenv("SOURCEBOT_TOKEN", c.env, 1);
    else ::unsetenv("SOURCEBOT_TOKEN");
    if (c.file) write(".config/tolvo/sourcebot-token", c.file);
    auto token = resolveSourcebotToken();
    if (c.want) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(*token, c.want);
    } else {
      ASSERT_FALSE(token) << *token;
      EXPECT_EQ(token.error().message(),
                "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                "~/.config/tolvo/sourcebot-token");
    }
  }
}

// Missing parts are accepted and wrong shapes are not: a login may lack its url or token, but
// logins must be a list and url must be plain text.
TEST(TeaConfig, ReadsLoginsAndRejectsOtherShapes) {
  auto config = parse_tea_config("logins:\n  - url: https://a\n    token: t\n  -\n  - url: https://b\n");
  ASSERT_TRUE(config) << config.error().message();
  // The bare dash counts as a login, so the entries keep their positions from the file. ASSERT is
  // needed here because the lines below index up to 2.
  ASSERT_EQ(config->logins.size(), 3u);
  EXPECT_EQ(config->logins[0].token, "t");
  EXPECT_EQ(config->logins[1].url, "");
  EXPECT_EQ(config->logins[2].token, "");

  EXPECT_TRUE(parse_tea_config(""));
  EXPECT_TRUE(parse_tea_config("other: 1\n"));
  // In turn: broken YAML, a list at the top level, logins as a map, a url that is a list, and a
  // string that never ends.
  for (const char* bad : {"logins: [", "- a\n- b\n", "logins: {url: x}\n",
                          "logins:\n  - url: [x]\n", "\"unterminated"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_tea_config(bad));
  }
}

}  // namespace
}  // namespace tolvo
