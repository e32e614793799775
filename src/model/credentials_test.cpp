#include "model/credentials.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A scratch home and credentials path; the variables the store reads are
// restored afterwards.
class CredentialsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("TOLVO_CREDENTIALS_PATH");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  }

  std::string default_path() const { return root_ + "/.config/tolvo/credentials.json"; }

  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  test_support::TempDir scratch_{"tolvo-credentials"};
  const std::string root_ = scratch_.str();
  test_support::SavedEnv saved_{"HOME", "TOLVO_CREDENTIALS_PATH"};
};

TEST_F(CredentialsStore, PathFollowsVariableThenHome) {
  EXPECT_EQ(credentialsPath(), default_path());
  ::setenv("HOME", (root_ + "//").c_str(), 1);
  EXPECT_EQ(credentialsPath(), default_path());
  ::setenv("TOLVO_CREDENTIALS_PATH", "", 1);
  EXPECT_EQ(credentialsPath(), default_path());
  ::setenv("TOLVO_CREDENTIALS_PATH", "/elsewhere/creds.json", 1);
  EXPECT_EQ(credentialsPath(), "/elsewhere/creds.json");
}

TEST_F(CredentialsStore, MissingFileLoadsEmpty) {
  auto loaded = loadAllCredentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());
}

TEST_F(CredentialsStore, SaveWritesSortedIndentedFileWithPrivateModes) {
  ASSERT_TRUE(saveSlotCredentials("tolvo-slot-2", "fj-2", "bot-2", "", ""));
  ASSERT_TRUE(saveSlotCredentials("tolvo-dispatcher", "", "", "mx-<d>", "@d:example.org"));
  ASSERT_TRUE(saveSlotCredentials("tolvo-slot-1", "", "", "", ""));

  EXPECT_EQ(read(default_path()),
            "{\n"
            "  \"tolvo-dispatcher\": {\n"
            "    \"matrix_token\": \"mx-\\u003cd\\u003e\",\n"
            "    \"matrix_mxid\": \"@d:example.org\"\n"
            "  },\n"
            "  \"tolvo-slot-1\": {},\n"
            "  \"tolvo-slot-2\": {\n"
            "    \"forgejo_token\": \"fj-2\",\n"
            "    \"forgejo_username\": \"bot-2\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode_of(default_path()), 0600u);
  EXPECT_EQ(mode_of(root_ + "/.config/tolvo"), 0700u);
  EXPECT_EQ(mode_of(root_ + "/.config"), 0700u);

  auto loaded = loadAllCredentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->at("tolvo-dispatcher"), (slotCredentials{"", "", "mx-<d>", "@d:example.org"}));
  EXPECT_EQ(loaded->at("tolvo-slot-1"), slotCredentials{});
}

TEST_F(CredentialsStore, SaveMergesAndNeverClears) {
  write(default_path(),
        R"({"tolvo-slot-1": {"FORGEJO_TOKEN": "fj", "forgejo_username": "u", "extra": 1},
            "tolvo-slot-9": {"matrix_token": "keep", "matrix_mxid": "@k:x"}})");
  ASSERT_TRUE(saveSlotCredentials("tolvo-slot-1", "", "", "mx", "@s:x"));
  ASSERT_TRUE(saveSlotCredentials("tolvo-slot-1", "", "", "mx2", ""));

  auto loaded = loadAllCredentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->at("tolvo-slot-1"), (slotCredentials{"fj", "u", "mx2", "@s:x"}));
  EXPECT_EQ(loaded->at("tolvo-slot-9"), (slotCredentials{"", "", "keep", "@k:x"}));
  EXPECT_THAT(read(default_path()), Not(HasSubstr("extra")));
}

TEST_F(CredentialsStore, ExplicitPathIsUsedForBothAndItsDirectoriesAreCreated) {
  std::string path = root_ + "/a/b/creds.json";
  ::setenv("TOLVO_CREDENTIALS_PATH", path.c_str(), 1);
  ASSERT_TRUE(saveSlotCredentials("k", "t", "", "", ""));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(default_path()));
  EXPECT_EQ(mode_of(root_ + "/a/b"), 0700u);
  auto loaded = loadAllCredentials();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at("k").ForgejoToken, "t");
}

TEST_F(CredentialsStore, ExistingPermissionsAreKept) {
  write(default_path(), "{}");
  fs::permissions(root_ + "/.config/tolvo", fs::perms(0750));
  fs::permissions(default_path(), fs::perms(0640));
  ASSERT_TRUE(saveSlotCredentials("k", "t", "", "", ""));
  EXPECT_EQ(mode_of(default_path()), 0640u);
  EXPECT_EQ(mode_of(root_ + "/.config/tolvo"), 0750u);
}

TEST_F(CredentialsStore, SymlinkedFileIsUpdatedThroughTheLink) {
  std::string real = root_ + "/dotfiles/credentials.json";
  write(real, R"({"old": {"matrix_token": "m"}})");
  fs::create_directories(root_ + "/.config/tolvo");
  fs::create_symlink(real, default_path());
  ASSERT_TRUE(saveSlotCredentials("new", "f", "", "", ""));
  EXPECT_TRUE(fs::is_symlink(default_path()));
  EXPECT_THAT(read(real), HasSubstr("\"new\""));
  EXPECT_THAT(read(real), HasSubstr("\"old\""));
}

TEST_F(CredentialsStore, NullAndTrailingDataLoad) {
  write(default_path(), "null");
  auto loaded = loadAllCredentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());
  ASSERT_TRUE(saveSlotCredentials("k", "", "", "m", ""));
  EXPECT_EQ(loadAllCredentials()->at("k").MatrixToken, "m");

  write(default_path(), R"({"k": {"matrix_token": "m"}} trailing garbage)");
  loaded = loadAllCredentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->at("k").MatrixToken, "m");
}

// A file that does not parse blocks every save and is left byte for byte; the
// error names the file but never quotes what it holds.
TEST_F(CredentialsStore, DamagedFileIsNeverOverwritten) {
  const std::vector<std::string> damaged = {
      "",
      "   \n",
      R"({"tolvo-slot-1": {"matrix_token": "secret-tok)",
      R"({"tolvo-slot-1": {"matrix_token": secret-tok}})",
      "secret-tok",
      "[\"secret-tok\"]",
      R"({"tolvo-slot-1": "secret-tok"})",
      R"({"tolvo-slot-1": {"matrix_token": 42}})",
      R"({"tolvo-slot-1": {"matrix_token": true}})",
      std::string(20000, '['),
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text.substr(0, 60));
    write(default_path(), text);
    auto loaded = loadAllCredentials();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().message(), HasSubstr("parsing " + default_path() + ": "));
    EXPECT_THAT(loaded.error().message(), Not(HasSubstr("secret-tok")));

    auto saved = saveSlotCredentials("tolvo-slot-1", "f", "u", "m", "@x:y");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), loaded.error().message());
    EXPECT_EQ(read(default_path()), text);
  }
}

TEST_F(CredentialsStore, UnreadableFileIsAnErrorNotEmpty) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write(default_path(), R"({"k": {"matrix_token": "m"}})");
  fs::permissions(default_path(), fs::perms::none);
  EXPECT_FALSE(loadAllCredentials());
  EXPECT_FALSE(saveSlotCredentials("k", "f", "", "", ""));
}

TEST_F(CredentialsStore, ConcurrentSavesAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      auto key = "tolvo-slot-" + std::to_string(i + 1);
      EXPECT_TRUE(saveSlotCredentials(key, "f" + std::to_string(i), "", "", ""));
      EXPECT_TRUE(saveSlotCredentials(key, "", "", "m" + std::to_string(i), ""));
    });
  }
  for (auto& thread : threads) thread.join();
  auto loaded = loadAllCredentials();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const auto& entry = loaded->at("tolvo-slot-" + std::to_string(i + 1));
    EXPECT_EQ(entry.ForgejoToken, "f" + std::to_string(i));
    EXPECT_EQ(entry.MatrixToken, "m" + std::to_string(i));
  }
}

// Separate processes (two provisioning commands run at once) lose nothing
// either: the save holds a lock beside the file across load, merge and write.
TEST_F(CredentialsStore, SavesFromSeveralProcessesAllLand) {
  constexpr int processes = 6, saves_each = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool all_saved = true;
      for (int i = 0; i < saves_each; ++i) {
        auto key = "p" + std::to_string(p) + "-" + std::to_string(i);
        all_saved = saveSlotCredentials(key, "", "", "token-" + key, "") && all_saved;
      }
      ::_exit(all_saved ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = loadAllCredentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->size(), static_cast<std::size_t>(processes * saves_each));
  for (const auto& [key, entry] : *loaded) EXPECT_EQ(entry.MatrixToken, "token-" + key);
  struct stat lock_info{};
  ASSERT_EQ(::stat((default_path() + ".lock").c_str(), &lock_info), 0);
  EXPECT_EQ(lock_info.st_mode & 0777, 0600u);
}

TEST(JoinCleanPath, JoinsAndCleans) {
  EXPECT_EQ(join_clean_path("", {".config", "tolvo", "credentials.json"}),
            ".config/tolvo/credentials.json");
  EXPECT_EQ(join_clean_path("/", {".config", "x"}), "/.config/x");
  EXPECT_EQ(join_clean_path("/h//u/./", {"a", "", "b"}), "/h/u/a/b");
  EXPECT_EQ(join_clean_path("/h/u", {"Library", "Application Support", "tea"}),
            "/h/u/Library/Application Support/tea");
}

}  // namespace
}  // namespace tolvo
