/*
 * Checks parse_yaml through its results alone. Two of the tests are tables whose rows go through
 * shape_of, which parses a text and folds either outcome, tree or error, into one string to
 * compare. The remaining test walks the nodes directly, because the one-line form leaves out line
 * numbers and says nothing about key lookup.
 */
#include "base/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace tolvo {
namespace {

// A node as one line: null as ~, a scalar as 'text', [items], {key: value}.
std::string shape(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::null:
      return "~";
    case YamlNode::Kind::scalar:
      return "'" + node.text + "'";
    case YamlNode::Kind::sequence: {
      std::string out = "[";
      for (const auto& item : node.items) {
        // The opening bracket makes the size 1, so anything longer means an item has been written
        // and needs a separator.
        if (out.size() > 1) out += ", ";
        out += shape(item);
      }
      return out + "]";
    }
    case YamlNode::Kind::mapping: {
      std::string out = "{";
      for (const auto& [key, value] : node.members) {
        if (out.size() > 1) out += ", ";
        out += shape(key) + ": " + shape(value);
      }
      return out + "}";
    }
  }
  return "?";
}

// Errors take the same string form as trees, so a text that fails by surprise shows its line and
// problem in the failed comparison.
std::string shape_of(std::string_view text) {
  auto parsed = parse_yaml(text);
  if (const auto* error = std::get_if<YamlSyntaxError>(&parsed)) {
    return "error at line " + std::to_string(error->line) + ": " + error->problem;
  }
  return shape(std::get<YamlNode>(parsed));
}

TEST(YamlTest, ReadsTheFirstDocumentAsPlainNodes) {
  struct Case {
    const char* name;
    const char* text;
    const char* shape;
  };
  const Case cases[] = {
      {"empty text", "", "~"},
      {"comments only", "# nothing here\n\n", "~"},
      {"block mapping and sequence",
       "repo: team/product\nslots:\n  - a=http://127.0.0.1:1\n  - b=http://127.0.0.1:2\n",
       "{'repo': 'team/product', 'slots': ['a=http://127.0.0.1:1', 'b=http://127.0.0.1:2']}"},
      {"flow styles", "{a: [1, 2], b: {c: d}}", "{'a': ['1', '2'], 'b': {'c': 'd'}}"},
      {"plain nulls", "a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: !!null x\n",
       "{'a': ~, 'b': ~, 'c': ~, 'd': ~, 'e': ~, 'f': ~}"},
      {"quoted nulls are text", "a: 'null'\nb: \"~\"\nc: ''\n", "{'a': 'null', 'b': '~', 'c': ''}"},
      {"numbers and booleans stay text", "port: 18090\non: yes\nx: 1.50\n",
       "{'port': '18090', 'on': 'yes', 'x': '1.50'}"},
      {"escapes and block scalars", "a: \"tab\\there\"\nb: |\n  two\n  lines\nc: >-\n  folded\n  text\n",
       "{'a': 'tab\there', 'b': 'two\nlines\n', 'c': 'folded text'}"},
      {"aliases expand to copies", "base: &b {url: u}\nlogins: [*b, *b]\n",
       "{'base': {'url': 'u'}, 'logins': [{'url': 'u'}, {'url': 'u'}]}"},
      {"a sequence at the top", "- a\n- - b\n", "['a', ['b']]"},
      {"only the first document", "a: 1\n---\nb: 2\n", "{'a': '1'}"},
      {"a byte order mark", "\xef\xbb\xbf" "a: b\n", "{'a': 'b'}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_of(c.text), c.shape) << c.name;
  }
}

TEST(YamlTest, NodesKnowTheirLinesAndMappingsFindTheirKeys) {
  auto parsed = parse_yaml("# settings\nrepo: a/b\n\nslots:\n  - one\n  - two\nrepo: again\n");
  ASSERT_TRUE(std::holds_alternative<YamlNode>(parsed));
  const YamlNode& root = std::get<YamlNode>(parsed);
  // Equal keys are kept, not merged: both repo entries count, and slots makes three. A wrong count
  // ends the test here, before the indexing below.
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.line, 2);
  EXPECT_EQ(root.members[0].key.line, 2);
  EXPECT_EQ(root.members[1].key.line, 4);
  EXPECT_EQ(root.members[1].value.items[1].line, 6);
  EXPECT_EQ(root.members[2].key.line, 7);

  // The first of two equal keys; nothing for a missing key or a non-mapping.
  ASSERT_NE(root.find("repo"), nullptr);
  EXPECT_EQ(root.find("repo")->text, "a/b");
  EXPECT_EQ(root.find("colour"), nullptr);
  // A sequence keeps its entries in items, so the search over members finds nothing even though
  // 'one' is there.
  EXPECT_EQ(root.find("slots")->find("one"), nullptr);
}

// Syntax errors name the line and the parser's words; limits stop a few lines
// from building a huge tree or keeping the parser busy.
TEST(YamlTest, RefusesWhatIsNotYamlOrTooBig) {
  // 101 brackets, one past the limit: the composer refuses a collection when 100 are already open,
  // so the closing brackets are never reached.
  const std::string deep = std::string(yaml_max_depth + 1, '[') + std::string(yaml_max_depth + 1, ']');
  // Each level doubles the copies an alias makes: 2^20 nodes from 20 lines.
  std::string laughs = "l0: &l0 [x, x]\n";
  // l0 holds 3 nodes, the list and its two scalars, l1 holds 1 + 3 + 3 = 7 and l2 holds 15. Copies
  // kept for anchors count as well, so the limit falls at l13 and the later lines are not
  // composed.
  for (int i = 1; i <= 20; ++i) {
    const std::string name = std::string("l").append(std::to_string(i));
    const std::string before = std::string("*l").append(std::to_string(i - 1));
    laughs.append(name).append(": &").append(name).append(" [").append(before).append(", ").append(before).append("]\n");
  }
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // the start of the expected result
  };
  const Case cases[] = {
      {"unclosed flow sequence", "repo: [a\n", "error at line 2: did not find expected ',' or ']'"},
      {"bad indentation", "a:\n  b: c\n d: e\n", "error at line 3: "},
      {"tab for indentation", "a:\n\tb: c\n", "error at line 2: "},
      {"undefined alias", "a: *nowhere\n", "error at line 1: "},
      {"invalid UTF-8 on line 3", "a: b\nc: d\ne: \xff\n", "error at line 3: "},
      {"nested too deep", deep, "error at line 1: nested deeper than 100 levels"},
      {"aliases that expand too far", laughs, "error at line "},
      {"an alias inside its own anchor", "a: &a [*a]\n", "error at line 1: found undefined alias a"},
  };
  for (const auto& c : cases) {
    // rfind with position 0 tests for a prefix, so a row can stop before wording or a line number
    // it does not pin down.
    EXPECT_EQ(shape_of(c.text).rfind(c.error, 0), 0u) << c.name << ": " << shape_of(c.text);
  }
  EXPECT_NE(shape_of(laughs).find("more than 100000 nodes with aliases expanded"), std::string::npos);
}

}  // namespace
}  // namespace tolvo
