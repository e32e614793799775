#include "base/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <string>

namespace tolvo {
namespace {

int line_of(std::size_t zero_based) {
  return static_cast<int>(std::min<std::size_t>(zero_based, INT_MAX - 1)) + 1;
}

std::string_view text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// A scalar's text, which may hold NUL bytes.
std::string_view value_of(const yaml_event_t& scalar) {
  return {reinterpret_cast<const char*>(scalar.data.scalar.value), scalar.data.scalar.length};
}

bool reads_as_null(const yaml_event_t& scalar) {
  const auto& data = scalar.data.scalar;
  if (data.tag != nullptr) return text_of(data.tag) == YAML_NULL_TAG;
  if (data.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string_view text = value_of(scalar);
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

// Builds the nodes of one document from the parser's events. Every node made,
// alias copies and the copies kept for anchors among them, counts against
// yaml_max_nodes; collections open at once against yaml_max_depth. Stopping at
// the depth limit also bounds the parser's own work, which grows with the
// square of the nesting.
class Composer {
 public:
  std::optional<YamlSyntaxError> add(const yaml_event_t& event) {
    const int line = line_of(event.start_mark.line);
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        YamlNode node;
        node.line = line;
        if (!reads_as_null(event)) {
          node.kind = YamlNode::Kind::scalar;
          node.text = value_of(event);
        }
        return place(std::move(node), text_of(event.data.scalar.anchor), 1);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open_.size() >= static_cast<std::size_t>(yaml_max_depth)) {
          return YamlSyntaxError{line, "nested deeper than " + std::to_string(yaml_max_depth) + " levels"};
        }
        if (auto full = count(line, 1)) return full;
        Open& opened = open_.emplace_back();
        opened.node.line = line;
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        opened.node.kind = sequence ? YamlNode::Kind::sequence : YamlNode::Kind::mapping;
        opened.anchor = text_of(sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor);
        return std::nullopt;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open closed = std::move(open_.back());
        open_.pop_back();
        return place(std::move(closed.node), closed.anchor, closed.nodes);
      }
      case YAML_ALIAS_EVENT: {
        const std::string name(text_of(event.data.alias.anchor));
        const auto found = anchors_.find(name);
        // An anchor is known once its node is complete: an alias inside the
        // node it names is undefined too.
        if (found == anchors_.end()) return YamlSyntaxError{line, "found undefined alias " + name};
        if (auto full = count(line, found->second.nodes)) return full;
        return place(YamlNode(found->second.node), {}, found->second.nodes);
      }
      default:
        return std::nullopt;  // the starts of the stream and the document
    }
  }

  YamlNode take_root() { return std::move(root_); }

 private:
  struct Open {
    YamlNode node;
    std::string anchor;
    int nodes = 1;         // in this collection, itself included
    bool key_next = true;  // in a mapping: the next node is a key
  };
  struct Anchored {
    YamlNode node;
    int nodes = 0;
  };

  std::optional<YamlSyntaxError> count(int line, int nodes) {
    made_ += nodes;
    if (made_ <= yaml_max_nodes) return std::nullopt;
    return YamlSyntaxError{line, "more than " + std::to_string(yaml_max_nodes) + " nodes with aliases expanded"};
  }

  // Puts a complete node where it belongs: into the collection open around
  // it, or at the root.
  std::optional<YamlSyntaxError> place(YamlNode node, std::string_view anchor, int nodes) {
    if (!anchor.empty()) {
      if (auto full = count(node.line, nodes)) return full;
      anchors_[std::string(anchor)] = Anchored{node, nodes};
    }
    if (open_.empty()) {
      root_ = std::move(node);
      return std::nullopt;
    }
    Open& parent = open_.back();
    parent.nodes += nodes;
    if (parent.node.is_sequence()) {
      parent.node.items.push_back(std::move(node));
    } else if (parent.key_next) {
      parent.node.members.push_back(YamlMember{std::move(node), {}});
      parent.key_next = false;
    } else {
      parent.node.members.back().value = std::move(node);
      parent.key_next = true;
    }
    return std::nullopt;
  }

  std::vector<Open> open_;
  std::map<std::string, Anchored, std::less<>> anchors_;
  YamlNode root_;
  int made_ = 0;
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

struct Event {
  yaml_event_t state{};
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&state); }
};

}  // namespace

const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& member : members) {
    if (member.key.is_scalar() && member.key.text == key) return &member.value;
  }
  return nullptr;
}

std::variant<YamlNode, YamlSyntaxError> parse_yaml(std::string_view text) {
  Parser parser;
  if (!parser.ready) return YamlSyntaxError{1, "out of memory"};
  yaml_parser_set_input_string(&parser.state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Composer composer;
  for (;;) {
    Event event;
    if (yaml_parser_parse(&parser.state, &event.state) == 0) return syntax_error(parser.state, text);
    const yaml_event_type_t type = event.state.type;
    if (type == YAML_DOCUMENT_END_EVENT || type == YAML_STREAM_END_EVENT) return composer.take_root();
    if (auto problem = composer.add(event.state)) return *problem;
  }
}

}  // namespace tolvo
