/*
 * Exercises the wakeup secret from its file on disk to the URL that carries it, and the count of
 * event keys in a request body. The file tests point HOME at a scratch directory, so the real
 * configuration folder is not touched; the URL and key tests are plain tables without a fixture.
 */
#include "model/wakeup_secret.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "model/wakeup_routes.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// HOME is saved before SetUp changes it, because members are built first. They are destroyed in
// reverse order, so the scratch directory goes before HOME is put back.
class WakeupSecretTest : public testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", dir_.path().c_str(), 1); }
  fs::path file(const std::string& name) const { return dir_.path() / ".config" / "tolvo" / name; }

  test_support::SavedEnv home_{"HOME"};
  test_support::TempDir dir_{"wakeup-secret"};
};

TEST_F(WakeupSecretTest, MadeOnceInItsOwnPrivateFileThenReadBack) {
  auto first = load_or_create_wakeup_secret("wakeup-secret-tolvo-slot-2");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(std::regex_match(first->value, std::regex("[A-Za-z0-9_-]{32}"))) << first->value;
  struct stat info {};
  ASSERT_EQ(::stat(file("wakeup-secret-tolvo-slot-2").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An empty name gives the configuration folder itself, which the first load had to make with
  // mode 0700.
  ASSERT_EQ(::stat(file("").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto again = load_or_create_wakeup_secret("wakeup-secret-tolvo-slot-2");
  ASSERT_TRUE(again);
  // created must be false the second time, since delivery_url uses it to decide whether an older
  // plain URL has to be retired.
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->value, first->value);
  EXPECT_EQ(read_wakeup_secret("wakeup-secret-tolvo-slot-2").value(), first->value);
  // Reading a name that has no file gives nullopt, not an error.
  EXPECT_EQ(read_wakeup_secret("wakeup-secret-tolvo-slot-3").value(), std::nullopt);
  // Each service has its own.
  EXPECT_NE(load_or_create_wakeup_secret(dispatcher_secret_file(18081))->value, first->value);
  EXPECT_TRUE(fs::exists(file("wakeup-secret-dispatcher-18081")));
  EXPECT_EQ(listener_secret_file("", 30000), "wakeup-secret-port-30000");
}

// Replacing a bad file would quietly change the URL the service registers, so loading has to fail
// instead. The names with a slash and with a symbolic link must fail as well.
TEST_F(WakeupSecretTest, AFileThatHoldsNoSecretIsAnErrorAndStaysAsItWas) {
  fs::create_directories(file(""));
  std::ofstream(file("wakeup-secret-s")) << "too short\n";
  auto loaded = load_or_create_wakeup_secret("wakeup-secret-s");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "wakeup secret " + file("wakeup-secret-s").string() + ": expected 32 URL-safe characters");
  EXPECT_FALSE(load_or_create_wakeup_secret("../x"));
  // A link planted under the name is not followed.
  fs::create_symlink("/etc/hostname", file("wakeup-secret-t"));
  EXPECT_FALSE(load_or_create_wakeup_secret("wakeup-secret-t"));
}

TEST(SecretWakeupUrl, OnlyAPathOfExactlyWakeupTakesTheSecret) {
  // 26 letters and 6 digits, the length of a real secret.
  const std::string s = "abcdefghijklmnopqrstuvwxyz012345";
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http://10.0.0.5:20000/wakeup", "http://10.0.0.5:20000/wakeup/" + s},
      {"https://box.example/wakeup?x=1", "https://box.example/wakeup/" + s + "?x=1"},
      {"http://[::1]:9/wakeup", "http://[::1]:9/wakeup/" + s},
      {"http://10.0.0.5:20000/wakeup/", std::nullopt},
      {"http://10.0.0.5:20000/hook", std::nullopt},
      {"http://10.0.0.5:20000", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(secret_wakeup_url(c.url, s), c.want) << c.url;
  // The secret occurs twice, so this also checks that masking goes on after the first hit.
  EXPECT_EQ(mask_secret("url=http://h/wakeup/" + s + " and " + s, s), "url=http://h/wakeup/*** and ***");
}

TEST(EventKeyCount, EverySpellingOfTheTopLevelKeyCounts) {
  struct Case {
    const char* body;
    std::size_t count;
  };
  const Case cases[] = {
      {R"({"event":"push"})", 1},
      {R"({"Event":"push","EVENT":"dispatch"})", 2},
      {R"({"event":"a","\u0065vent":"b"})", 2},
      {R"({"event":"a","x":{"event":"b"},"y":[{"event":"c"}]})", 1},
      {R"({"event":"a","event":"b")", 2},  // cut short: what came before still counts
      {R"({"events":"a","eventt":"b"})", 0},
      {R"([{"event":"a"},{"event":"b"}])", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(event_key_count(c.body), c.count) << c.body;
}

}  // namespace
}  // namespace tolvo
