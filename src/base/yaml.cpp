#include "base/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

namespace tolvo {
namespace {

int line_of(std::size_t zero_based) {
  return static_cast<int>(std::min<std::size_t>(zero_based, INT_MAX - 1)) + 1;
}

std::string_view text_of(const yaml_char_t* text, std::size_t length) {
  return {reinterpret_cast<const char*>(text), length};
}

bool reads_as_null(const yaml_node_t& node) {
  if (node.tag != nullptr && std::string_view(reinterpret_cast<const char*>(node.tag)) == YAML_NULL_TAG) return true;
  if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string_view text = text_of(node.data.scalar.value, node.data.scalar.length);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The parser's problem, and its context when it names one ("while parsing a
// block mapping").
YamlSyntaxError syntax_error(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) return {1, "out of memory"};
  YamlSyntaxError error;
  error.problem = parser.problem != nullptr ? parser.problem : "not YAML";
  if (parser.context != nullptr) error.problem += std::string(" ") + parser.context;
  if (parser.error == YAML_READER_ERROR) {
    // The reader (bad UTF-8, a control character) marks a byte, not a line.
    const std::size_t end = std::min(parser.problem_offset, text.size());
    error.line = line_of(static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n')));
  } else {
    error.line = line_of(parser.problem_mark.line);
  }
  return error;
}

// Copies libyaml's document into YamlNodes, aliases expanded, within the limits.
class Converter {
 public:
  explicit Converter(yaml_document_t& document) : document_(document) {}

  std::optional<YamlSyntaxError> convert(const yaml_node_t& node, int depth, YamlNode& out) {
    out.line = line_of(node.start_mark.line);
    if (depth > yaml_max_depth) {
      return YamlSyntaxError{out.line, "nested deeper than " + std::to_string(yaml_max_depth) + " levels"};
    }
    if (++nodes_ > yaml_max_nodes) {
      return YamlSyntaxError{out.line, "more than " + std::to_string(yaml_max_nodes) + " nodes with aliases expanded"};
    }
    switch (node.type) {
      case YAML_SCALAR_NODE:
        if (!reads_as_null(node)) {
          out.kind = YamlNode::Kind::scalar;
          out.text = text_of(node.data.scalar.value, node.data.scalar.length);
        }
        return std::nullopt;
      case YAML_SEQUENCE_NODE:
        out.kind = YamlNode::Kind::sequence;
        for (const yaml_node_item_t* item = node.data.sequence.items.start; item < node.data.sequence.items.top;
             ++item) {
          out.items.emplace_back();
          if (auto problem = convert_index(*item, depth + 1, out.items.back())) return problem;
        }
        return std::nullopt;
      case YAML_MAPPING_NODE:
        out.kind = YamlNode::Kind::mapping;
        for (const yaml_node_pair_t* pair = node.data.mapping.pairs.start; pair < node.data.mapping.pairs.top;
             ++pair) {
          auto& member = out.members.emplace_back();
          if (auto problem = convert_index(pair->key, depth + 1, member.first)) return problem;
          if (auto problem = convert_index(pair->value, depth + 1, member.second)) return problem;
        }
        return std::nullopt;
      case YAML_NO_NODE:
        break;
    }
    return std::nullopt;
  }

 private:
  std::optional<YamlSyntaxError> convert_index(int index, int depth, YamlNode& out) {
    const yaml_node_t* node = yaml_document_get_node(&document_, index);
    if (node == nullptr) return std::nullopt;  // reads as null
    return convert(*node, depth, out);
  }

  yaml_document_t& document_;
  int nodes_ = 0;
};

struct Parser {
  yaml_parser_t state;
  bool ready = yaml_parser_initialize(&state) != 0;
  Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ready) yaml_parser_delete(&state);
  }
};

struct Document {
  yaml_document_t state;
  bool loaded = false;
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    if (loaded) yaml_document_delete(&state);
  }
};

}  // namespace

const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name.is_scalar() && name.text == key) return &value;
  }
  return nullptr;
}

std::variant<YamlNode, YamlSyntaxError> parse_yaml(std::string_view text) {
  Parser parser;
  if (!parser.ready) return YamlSyntaxError{1, "out of memory"};
  yaml_parser_set_input_string(&parser.state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Document document;
  document.loaded = yaml_parser_load(&parser.state, &document.state) != 0;
  if (!document.loaded) return syntax_error(parser.state, text);
  YamlNode root;
  if (const yaml_node_t* top = yaml_document_get_root_node(&document.state)) {
    if (auto problem = Converter(document.state).convert(*top, 1, root)) return *problem;
  }
  return root;
}

}  // namespace tolvo
