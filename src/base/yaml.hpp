// Reading YAML: the first document of a text, whole, as plain nodes.
//
// libyaml parses. It is a C library: nothing of it runs until a file is read,
// where a C++ YAML library starts tables of its own in every run of every
// command, and only two readers, of files that are often absent, need YAML.
//
// Aliases are expanded into copies. Nesting deeper than yaml_max_depth, and a
// document that would expand past yaml_max_nodes nodes, are refused: a few
// lines cannot build a huge tree, nor keep the parser busy for long.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvo {

inline constexpr int yaml_max_depth = 100;
inline constexpr int yaml_max_nodes = 100'000;

struct YamlMember;

struct YamlNode {
  enum class Kind { null, scalar, sequence, mapping };
  Kind kind = Kind::null;
  std::string text;  // a scalar's text
  int line = 1;      // where the node starts, counted from 1
  std::vector<YamlNode> items;                         // a sequence's items
  std::vector<YamlMember> members;  // a mapping's keys and values, in order

  bool is_null() const { return kind == Kind::null; }
  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }
  // The value of the first member whose key is the scalar `key`; nullptr when
  // there is none (or this is not a mapping).
  const YamlNode* find(std::string_view key) const;
};

struct YamlMember {
  YamlNode key;
  YamlNode value;
};

// Where a text stops being YAML, in the parser's own words.
struct YamlSyntaxError {
  int line = 1;         // counted from 1
  std::string problem;  // "did not find expected ',' or ']' while parsing a flow sequence"
};

// Reads the first document of `text`; what follows it is not looked at. A text
// without a document (empty, or only comments) reads as null, and so do the
// plain scalars "", "~", "null", "Null" and "NULL" and a scalar tagged !!null.
// Every other scalar is text, whatever it looks like.
std::variant<YamlNode, YamlSyntaxError> parse_yaml(std::string_view text);

}  // namespace tolvo
