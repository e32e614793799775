/*
 * Checks request encoding, reply decoding and printed output without a network, by feeding literal
 * JSON to the parsers and comparing exact strings. The output tests run parser and formatter
 * together, so they also fix what a missing member turns into.
 */
#include "codesearch/sourcebot.hpp"

#include <gtest/gtest.h>

#include "codesearch/output.hpp"

namespace tolvo {
namespace {

TEST(SourcebotRequest, MembersInOrderWithEmptyOnesLeftOut) {
  struct Case {
    sourcebotSearchRequest request;
    const char* body;
  } cases[] = {
      {{"func main", {}, 5}, R"({"query":"func main","matches":5})"},
      {{"x", {}, 0}, R"({"query":"x"})"},
      {{"x", {}, -2}, R"({"query":"x","matches":-2})"},
      {{"a<b", {"forge/o/n", "forge/o/m,k"}, 3}, R"({"query":"a\u003cb","repos":["forge/o/n","forge/o/m,k"],"matches":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_search_request(c.request), c.body);
}

// An empty file list wins over non-zero stats. In the last case the ranges start at 4 and 9, so
// the chunk prints as L4; the chunk without ranges falls back to its content start, L20.
TEST(SourcebotOutput, SearchResultsPrintPerFileBlocks) {
  struct Case {
    const char* name;
    const char* body;
    const char* printed;
  } cases[] = {
      {"no files, whatever the stats", R"({"files":[],"stats":{"totalMatchCount":3,"fileCount":1}})", "No results.\n"},
      {"missing files", R"({})", "No results.\n"},
      {"missing stats print zeros",
       R"({"files":[{"fileName":{"text":"a.go"},"repository":"r","chunks":[]}]})",
       "# 0 match(es) across 0 file(s)\n\n## a.go  [r]\n\n"},
      {"first match range labels the chunk, trailing newlines go, inner ones stay",
       R"({"files":[{"fileName":{"text":"src/main.cpp"},"repository":"forge/o/n","webUrl":"https://w/x",
          "language":"C++","chunks":[
            {"content":"int main() {\n  return 0;\n\n\n","contentStart":{"lineNumber":3},
             "matchRanges":[{"start":{"lineNumber":4}},{"start":{"lineNumber":9}}]},
            {"content":"// tail","contentStart":{"lineNumber":20},"matchRanges":[]}]}],
          "stats":{"totalMatchCount":2,"fileCount":1}})",
       "# 2 match(es) across 1 file(s)\n\n"
       "## src/main.cpp  [forge/o/n]\n"
       "   https://w/x\n"
       "   L4: int main() {\n  return 0;\n"
       "   L20: // tail\n"
       "\n"},
  };
  for (const auto& c : cases) {
    auto response = parse_search_response(c.body);
    // Ends the test before a failed result is dereferenced.
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    EXPECT_EQ(format_search_results(*response), c.printed) << c.name;
  }
}

TEST(SourcebotOutput, RepoListPadsNamesToFiftyCharacters) {
  auto repos = parse_repo_list(
      R"([{"repoId":1,"repoName":"forge/ö/n","webUrl":"https://w/1"},
          {"repoId":2,"repoName":"forge/a-very-long-owner-name/and-an-even-longer-repository-name","webUrl":"u"}])");
  ASSERT_TRUE(repos) << repos.error().message();
  // The name forge/ö/n is 9 characters but 10 bytes; 41 blanks make 50, so padding must count
  // characters. The second name has 63 and gets just the two separating blanks.
  EXPECT_EQ(format_repo_list(*repos),
            "forge/ö/n" + std::string(41, ' ') + "  https://w/1\n"
            "forge/a-very-long-owner-name/and-an-even-longer-repository-name  u\n");
  EXPECT_EQ(format_repo_list({}), "No repositories indexed.\n");
}

TEST(SourcebotDecoding, WrongShapesFail) {
  for (const char* body : {"", "{", R"({"repoId":1})", R"([{"repoId":"one"}])", R"([3])"}) {
    EXPECT_FALSE(parse_repo_list(body)) << body;
  }
  // The wrong types sit at several depths, from the top value down to a lineNumber, so errors from
  // nested readers have to reach the caller.
  for (const char* body : {"[]", R"({"files":{}})", R"({"files":[{"fileName":"a"}]})",
                           R"({"files":[{"chunks":[{"contentStart":3}]}]})",
                           R"({"files":[{"chunks":[{"matchRanges":[{"start":{"lineNumber":"x"}}]}]}]})",
                           R"({"stats":[]})", R"({"files":true})"}) {
    EXPECT_FALSE(parse_search_response(body)) << body;
  }
  // The wording follows Go's encoding/json: a member is named by struct and field, a top-level
  // value by its type alone.
  EXPECT_EQ(parse_search_response(R"({"files":true})").error().message(),
            "json: cannot unmarshal bool into Go struct field sourcebotSearchResponse.files of type []sourcebotFile");
  EXPECT_EQ(parse_repo_list("true").error().message(), "json: cannot unmarshal bool into Go value of type []sourcebotRepo");
}

}  // namespace
}  // namespace tolvo
