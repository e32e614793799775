/*
 * Builds the help and usage texts from the command tree and its flags. help_text puts the
 * description in front of usage_text, which appends one section after another and leaves out those
 * with nothing to show. is_available decides which subcommands are listed, and sorted_children in
 * what order; completion uses both, so a change here also changes what the shell offers. Showing a
 * default may call a flag's fallback.
 */
#include "cli/help.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/flag.hpp"

namespace tolvo::cli {
namespace {

constexpr std::size_t min_name_padding = 11;
constexpr std::size_t min_path_padding = 11;

using FlagList = std::vector<const Command::Flag*>;

// Flag blocks end in a newline; cutting it lets the next section bring its own blank line.
std::string trim_right(std::string_view view) {
  std::string text(view);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  return text;
}

bool is_help_command(const Command& command) {
  return command.parent() != nullptr && command.name() == "help";
}

// A group with nothing runnable below it is listed as a help topic.
bool is_help_topic(const Command& command) {
  // A command with neither children nor a run function is a topic unless hidden. One hidden or
  // runnable command anywhere below a group makes it no topic.
  if (command.runnable() || command.hidden) return false;
  for (const auto& child : command.children()) {
    if (!is_help_topic(*child)) return false;
  }
  return true;
}

void sort_by_name(FlagList& flags) {
  std::sort(flags.begin(), flags.end(), [](auto* a, auto* b) { return a->name < b->name; });
}

FlagList local_flags(const Command& command) {
  FlagList flags;
  for (const auto& flag : command.flags()) flags.push_back(flag.get());
  sort_by_name(flags);
  return flags;
}

// Persistent flags of the ancestors that no nearer flag of the same name hides.
FlagList inherited_flags(const Command& command) {
  FlagList flags;
  // The command's own flags are asked first, then those gathered so far. As the walk goes upwards,
  // the nearest persistent flag of a name wins.
  auto seen = [&](std::string_view name) {
    for (const auto& own : command.flags()) {
      if (own->name == name) return true;
    }
    return std::any_of(flags.begin(), flags.end(), [&](auto* f) { return f->name == name; });
  };
  for (const Command* up = command.parent(); up != nullptr; up = up->parent()) {
    for (const auto& flag : up->flags()) {
      if (flag->persistent && !seen(flag->name)) flags.push_back(flag.get());
    }
  }
  sort_by_name(flags);
  return flags;
}

// A word quoted with backquotes in the help text names the value ("the
// `file` to read"); otherwise the type does.
std::pair<std::string, std::string> value_name_and_help(const Command::Flag& flag) {
  // "read `file` first" gives the name "file" and the help "read file first". A backquote without
  // a partner stays in the text.
  const std::string_view help = flag.help;
  auto open = help.find('`');
  if (open != std::string_view::npos) {
    auto close = help.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(help.substr(open + 1, close - open - 1));
      return {name, std::string(help.substr(0, open)) + name + std::string(help.substr(close + 1))};
    }
  }
  std::string type = flag.type_name();
  // A boolean never takes the next word, so no value is shown.
  if (type == "bool") type = "";
  if (type == "int64") type = "int";
  return {type, std::string(help)};
}

// One line per flag, the help texts aligned in a column.
std::string flag_usages(const FlagList& flags) {
  struct Line {
    std::string head;
    std::string tail;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  for (const auto* flag : flags) {
    // Both openings are eight characters long, so the long names line up with or without a
    // shorthand.
    std::string head = (flag->shorthand ? std::string("  -") + flag->shorthand + ", --" : std::string("      --")) +
                       std::string(flag->name);
    auto [value_name, help] = value_name_and_help(*flag);
    if (!value_name.empty()) head += " " + value_name;
    // The column is known once all heads are built, hence the two passes.
    width = std::max(width, head.size() + 1);
    std::string tail = help;
    if (flag->has_visible_default()) {
      tail += flag->type_name() == "string" ? " (default " + quote(flag->default_in_force()) + ")"
                                            : " (default " + flag->default_in_force() + ")";
    }
    lines.push_back({std::move(head), std::move(tail)});
  }
  std::string out;
  for (const auto& line : lines) {
    // A help text of several lines continues under its first line.
    std::string indent = "\n" + std::string(width + 2, ' ');
    std::string tail;
    for (char c : line.tail) {
      if (c == '\n') {
        tail += indent;
      } else {
        tail += c;
      }
    }
    // The help starts after width + 2 characters: if the longest head has 19, width is 20, and 19
    // + 1 + 1 + 1 gives 22. The indent above uses the same sum.
    out += line.head + " " + std::string(width - line.head.size(), ' ') + " " + tail + "\n";
  }
  return out;
}

// The parent's full path comes before the command's own use text. "[flags]" is added when there
// are flags, unless the use text has it already or the command turned it off.
std::string use_line(const Command& command) {
  std::string line = command.parent() ? command.parent()->path() + " " + std::string(command.use)
                                      : std::string(command.use);
  bool any_flags = !local_flags(command).empty() || !inherited_flags(command).empty();
  if (command.flags_in_use_line && any_flags && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// Hidden children widen the column too, as all are measured.
std::size_t name_padding(const Command& parent) {
  std::size_t width = min_name_padding;
  for (const auto& child : parent.children()) width = std::max(width, child->name().size());
  return width;
}

std::size_t path_padding(const Command& parent) {
  std::size_t width = min_path_padding;
  for (const auto& child : parent.children()) width = std::max(width, child->path().size());
  return width;
}

}  // namespace

// Calls is_available, which calls back for the level below; the recursion ends at commands without
// children.
bool has_available_children(const Command& command) {
  return std::any_of(command.children().begin(), command.children().end(),
                     [](const auto& child) { return is_available(*child); });
}

bool is_available(const Command& command) {
  // A hidden command is unavailable whatever lies below it. The help command is left out so that
  // it does not by itself make its parent look like a group; callers that list it add it by name.
  if (command.hidden || is_help_command(command)) return false;
  return command.runnable() || has_available_children(command);
}

std::vector<Command*> sorted_children(const Command& command) {
  std::vector<Command*> children;
  for (const auto& child : command.children()) children.push_back(child.get());
  // Stable, so children with equal names keep their order.
  std::stable_sort(children.begin(), children.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  return children;
}

std::string usage_text(Command& command) {
  // Sections start with their own line breaks and end without one; the last newline is added on
  // return.
  std::string out = "Usage:";
  const bool groups_below = has_available_children(command);
  if (command.runnable()) out += "\n  " + use_line(command);
  if (groups_below) out += "\n  " + command.path() + " [command]";
  if (groups_below) {
    out += "\n\nAvailable Commands:";
    std::size_t width = name_padding(command);
    for (Command* child : sorted_children(command)) {
      if (is_available(*child) || child->name() == "help") {
        out += "\n  " + pad_right(child->name(), width) + " " + std::string(child->short_text);
      }
    }
  }
  if (FlagList local = local_flags(command); !local.empty()) {
    out += "\n\nFlags:\n" + trim_right(flag_usages(local));
  }
  if (FlagList inherited = inherited_flags(command); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + trim_right(flag_usages(inherited));
  }
  auto children = sorted_children(command);
  if (std::any_of(children.begin(), children.end(), [](auto* c) { return is_help_topic(*c); })) {
    out += "\n\nAdditional help topics:";
    std::size_t width = path_padding(command);
    for (Command* child : children) {
      if (is_help_topic(*child)) {
        out += "\n  " + pad_right(child->path(), width) + " " + std::string(child->short_text);
      }
    }
  }
  if (groups_below) {
    out += "\n\nUse \"" + command.path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string help_text(Command& command) {
  std::string out;
  std::string text = trim_right(command.long_text.empty() ? command.short_text : command.long_text);
  if (!text.empty()) out += text + "\n\n";
  // A help topic without children gets its description alone.
  if (command.runnable() || command.has_children()) out += usage_text(command);
  return out;
}

}  // namespace tolvo::cli
