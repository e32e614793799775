// `tolvo codesearch` run as the built binary against a stand-in Sourcebot
// behind a TLS front signed by a throw-away CA.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/sourcebot.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "support/canned_server.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

using e2e::Outcome;

class CodesearchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ca.error(), "");
    ASSERT_TRUE(sourcebot.start());
    front = std::make_unique<fakes::TlsFront>(ca.cert_file(), ca.key_file(), sourcebot.port());
    ASSERT_EQ(front->error(), "");
    std::filesystem::create_directories(home.path() / ".config/tolvo");
    std::ofstream(home.path() / ".config/tolvo/sourcebot-token") << "  file-token\n";
  }

  Outcome tolvo(std::vector<std::string> words, bool with_token_file = true) {
    std::vector<std::string> argv = {TOLVO_BINARY, "codesearch"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {"--host", front->host()});
    return e2e::run({.argv = std::move(argv),
                     .env = {"SSL_CERT_FILE=" + ca.ca_file(),
                             "HOME=" + (with_token_file ? home.path() : empty_home.path()).string()},
                     .env_drop = {"SOURCEBOT_TOKEN="}});
  }

  fakes::TestCa ca;
  fakes::FakeSourcebot sourcebot{"file-token"};
  std::unique_ptr<fakes::TlsFront> front;
  e2e::TempDir home{"codesearch-home"};
  e2e::TempDir empty_home{"codesearch-empty-home"};
};

TEST_F(CodesearchCommands, SearchSendsTheRequestAndPrintsFileBlocks) {
  sourcebot.answer_search(200, R"({"files":[{"fileName":{"text":"cmd/main.go"},"repository":"forge/o/n",
    "webUrl":"https://forge/o/n/cmd/main.go","chunks":[{"content":"func main() {\n","contentStart":{"lineNumber":7},
    "matchRanges":[{"start":{"lineNumber":7}}]}]}],"stats":{"totalMatchCount":1,"fileCount":1}})");
  auto ran = tolvo({"search", "func main", "--repo", "forge/o/n", "--repo", "forge/o/m,x", "--matches", "0"});
  EXPECT_EQ(ran, (Outcome{0,
                          "# 1 match(es) across 1 file(s)\n\n"
                          "## cmd/main.go  [forge/o/n]\n"
                          "   https://forge/o/n/cmd/main.go\n"
                          "   L7: func main() {\n"
                          "\n",
                          ""}));
  auto seen = sourcebot.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer file-token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"query":"func main","repos":["forge/o/n","forge/o/m,x"]})");
}

TEST_F(CodesearchCommands, ReposListsOrSaysNone) {
  EXPECT_EQ(tolvo({"repos"}), (Outcome{0, "No repositories indexed.\n", ""}));
  sourcebot.answer_repos(200, R"([{"repoId":1,"repoName":"forge/o/n","webUrl":"https://forge/o/n"}])");
  EXPECT_EQ(tolvo({"repos"}), (Outcome{0, "forge/o/n" + std::string(41, ' ') + "  https://forge/o/n\n", ""}));
}

TEST_F(CodesearchCommands, AnAnswerCutShortIsReadAsFarAsItCame) {
  const std::string list = R"([{"repoName":"forge/o/n","webUrl":"https://forge/o/n"}])";
  test_support::CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size() + 50) +
                                    "\r\n\r\n" + list);
  fakes::TlsFront cut(ca.cert_file(), ca.key_file(), canned.port());
  ASSERT_EQ(cut.error(), "");
  auto ran = e2e::run({.argv = {TOLVO_BINARY, "codesearch", "repos", "--host", cut.host()},
                       .env = {"SOURCEBOT_TOKEN=t", "SSL_CERT_FILE=" + ca.ca_file()}});
  EXPECT_EQ(ran, (Outcome{0, "forge/o/n" + std::string(41, ' ') + "  https://forge/o/n\n", ""}));
}

TEST_F(CodesearchCommands, FailuresEndWithTheirMessage) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string body;
    bool token_file;
    std::string message;
  } cases[] = {
      {{"search", "x"}, 500, " boom \n", true, "Sourcebot returned HTTP 500: boom"},
      {{"repos"}, 200, "{\"not\":\"a list\"}", true, "parsing response: json: cannot unmarshal"},
      {{"repos"}, 200, "true", true,
       "parsing response: json: cannot unmarshal bool into Go value of type []sourcebotRepo\n"},
      {{"search", "x"}, 200, "<html>", true, "parsing response: "},
      {{"repos", "extra"}, 200, "[]", true, "unknown command \"extra\" for \"tolvo codesearch repos\""},
      {{"search"}, 200, "{}", true, "accepts 1 arg(s), received 0"},
      {{"repos"}, 200, "[]", false, "no Sourcebot token found"},
  };
  for (const auto& c : cases) {
    sourcebot.answer_repos(c.status, c.body);
    sourcebot.answer_search(c.status, c.body);
    auto ran = tolvo(c.words, c.token_file);
    EXPECT_EQ(ran.status, 1) << c.message;
    EXPECT_EQ(ran.out, "") << c.message;
    EXPECT_NE(ran.err.find("Error: " + c.message), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("file-token"), std::string::npos) << ran.err;
  }
}

}  // namespace
}  // namespace tolvo
