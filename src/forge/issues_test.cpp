/*
 * Exercises the parsers, decoders and table printer behind the issue and workflow commands with
 * literal input, so no server is needed. The decoding tests run in two stages: decode turns text
 * into a JSON value and must succeed, then the decoder under test turns that value into records or
 * an error. Error messages are compared as whole strings, so rewording one in the program means
 * changing it here too. The tests share no state and can run in any order.
 */
#include "forge/issues.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "forge/workflows.hpp"

namespace tolvo {
namespace {

// Zero can mark the refused rows because zero is itself a refused issue number. The two long rows
// sit on either side of the 64-bit limit: 9223372036854775807 is accepted, and one more must be
// refused, not wrapped or clamped.
TEST(IssueNumber, DecimalWithOptionalSignOnly) {
  struct Case {
    std::string text;
    std::int64_t value;  // 0: refused
  };
  // Base prefixes, digit separators, exponents and surrounding spaces are refused, so "1_0" is not
  // read as 10 and " 7" is not trimmed to 7.
  const Case cases[] = {
      {"7", 7},       {"+7", 7},   {"0007", 7},   {"9223372036854775807", 9223372036854775807},
      {"abc", 0},     {"0x10", 0}, {"0o7", 0},    {"1_0", 0},
      {"-3", 0},      {"0", 0},    {"-0", 0},     {"", 0},
      {" 7", 0},      {"7 ", 0},   {"++7", 0},    {"9223372036854775808", 0},
      {"1e3", 0},     {"+", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_issue_number(c.text);
    if (c.value == 0) {
      ASSERT_FALSE(parsed) << c.text;
      // The expected text puts the input between plain quotes, which works while no refused row
      // holds a character that quoting would escape.
      EXPECT_EQ(parsed.error().message(), "issue must be a positive integer, got \"" + c.text + "\"");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, c.value);
    }
  }
}

// Both calls name a repository, one by position and one by flag, so neither depends on the git
// remote of the directory the test runs in.
TEST(IssueTarget, PositionalRepositoryWinsOverTheFlag) {
  auto both = resolve_issue_target({"quarnell/tolvo", "7"}, "other/repo");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->repo, "quarnell/tolvo");
  EXPECT_EQ(both->issue, 7);
  auto flag = resolve_issue_target({"+12"}, "other/repo");
  ASSERT_TRUE(flag) << flag.error().message();
  EXPECT_EQ(flag->repo, "other/repo");
  EXPECT_EQ(flag->issue, 12);
}

// One object covers the lenient rules together: an upper-case key, a null body, an unknown key
// holding an array, and an unknown key inside the nested user.
TEST(IssueDecoding, ReadsTheNamedKeysLeniently) {
  auto value = decode(R"({"NUMBER":12,"title":"T","state":"closed","body":null,"extra":[1],
      "user":{"login":"bob","id":4},"created_at":"2026-12-14T23:30:00.5-05:00","html_url":"u"})");
  ASSERT_TRUE(value);
  auto issue = decode_issue(*value);
  ASSERT_TRUE(issue) << issue.error().message();
  EXPECT_EQ(issue->Number, 12);
  EXPECT_EQ(issue->Title, "T");
  EXPECT_EQ(issue->State, "closed");
  EXPECT_EQ(issue->Body, "");
  EXPECT_EQ(issue->User.login, "bob");
  // In UTC this moment is 04:30 on 2026-12-15, so a conversion would change both the date and the
  // time checked here.
  EXPECT_EQ(issue->CreatedAt.date(), "2026-12-14");  // the server's own offset, not UTC
  EXPECT_EQ(issue->CreatedAt.hour_minute(), "23:30");
  EXPECT_EQ(issue->HTMLURL, "u");

  // With no created_at the stored text is empty, and both accessors must still print the zero
  // time.
  auto empty = decode_issue(OrderedJson::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CreatedAt.date(), "0001-01-01");
  EXPECT_EQ(empty->CreatedAt.hour_minute(), "00:00");
}

TEST(IssueDecoding, WrongShapesFail) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case issue_cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type issueResponse"},
      {R"({"number":"12"})", "json: cannot unmarshal string into Go struct field issueResponse.number of type int"},
      {R"({"user":"bob"})", "json: cannot unmarshal string into Go struct field issueResponse.user of type issueUser"},
      {R"({"created_at":"yesterday"})", "parsing time \"yesterday\" as RFC 3339: invalid format"},
      {R"({"created_at":5})",
       "json: cannot unmarshal number into Go struct field issueResponse.created_at of type time.Time"},
      {R"({"title":true})", "json: cannot unmarshal bool into Go struct field issueResponse.title of type string"},
  };
  for (const auto& c : issue_cases) {
    auto value = decode(c.json);
    // The text has to be valid JSON, otherwise the failure would come from the parser and not from
    // the shape check being tested.
    ASSERT_TRUE(value) << c.json;
    auto issue = decode_issue(*value);
    ASSERT_FALSE(issue) << c.json;
    EXPECT_EQ(issue.error().message(), c.error) << c.json;
  }
  const Case comment_cases[] = {
      {"{}", "json: cannot unmarshal object into Go value of type []issueComment"},
      {"[1]", "json: cannot unmarshal number into Go value of type issueComment"},
      {R"([{"id":1.5}])", "*"},
      {R"([{"body":{}}])", "json: cannot unmarshal object into Go struct field issueComment.body of type string"},
      {"true", "json: cannot unmarshal bool into Go value of type []issueComment"},
  };
  for (const auto& c : comment_cases) {
    auto value = decode(c.json);
    ASSERT_TRUE(value) << c.json;
    auto comments = decode_issue_comments(*value);
    ASSERT_FALSE(comments) << c.json;
    // The "*" row, a fractional id, only has to fail; its wording is left open.
    if (c.error != "*") {
      EXPECT_EQ(comments.error().message(), c.error) << c.json;
    }
  }
  // A default-built value gives an empty list, unlike the {} and true rows above, which are type
  // errors.
  auto none = decode_issue_comments(OrderedJson());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The second entry has a capitalised key and a null path, so the lenient key and null rules are
// checked for workflow files as well.
TEST(WorkflowDecoding, KeepsNameAndPathInOrder) {
  auto value = decode(R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},
                          {"Name":"README","path":null}])");
  ASSERT_TRUE(value);
  auto files = decode_workflow_files(*value);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Name, "ci.yml");
  EXPECT_EQ((*files)[0].Path, ".forgejo/workflows/ci.yml");
  EXPECT_EQ((*files)[1].Name, "README");
  EXPECT_EQ((*files)[1].Path, "");
  // A lone object is refused even though it has a name key: only a list of entries is accepted.
  for (const auto& [json, error] : {
           std::pair{R"({"name":"workflows","type":"dir"})",
                     "json: cannot unmarshal object into Go value of type []workflowFile"},
           std::pair{R"([{"name":true}])", "json: cannot unmarshal bool into Go struct field workflowFile.name of type string"},
       }) {
    auto value = decode(json);
    ASSERT_TRUE(value);
    auto wrong = decode_workflow_files(*value);
    ASSERT_FALSE(wrong) << json;
    EXPECT_EQ(wrong.error().message(), error);
  }
}

// Names are padded to 40 characters and followed by one space. The 49-character name is printed
// whole with just that space. The accented name is 5 characters but 6 bytes, so it needs 35 spaces
// of padding; counting bytes would give 34 and shift the column.
TEST(WorkflowTable, PadsNamesToFortyCharactersAndKeepsLongOnes) {
  std::ostringstream out;
  printWorkflows(out, {{"ci.yml", ".forgejo/workflows/ci.yml"},
                       {std::string(45, 'x') + ".yml", "p"},
                       {"\xc3\xa9.yml", "q"}});
  EXPECT_EQ(out.str(), "FILE                                     PATH\n" + std::string(80, '-') + "\n" +
                           "ci.yml                                   .forgejo/workflows/ci.yml\n" +
                           std::string(45, 'x') + ".yml p\n" +
                           "\xc3\xa9.yml" + std::string(35, ' ') + " q\n");
  std::ostringstream none;
  // An empty list prints only the message, without header or rule.
  printWorkflows(none, {});
  EXPECT_EQ(none.str(), "no workflows found\n");
}

}  // namespace
}  // namespace tolvo
