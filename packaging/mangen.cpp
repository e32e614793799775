// Writes one man page per command of the command tree into a folder:
//   tolvo-mangen <folder>
// Run at build time, so the pages always match the flags, defaults and help
// texts the program itself has.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "cli/flag.hpp"
#include "cli/help.hpp"
#include "commands.hpp"

namespace {

using tolvo::cli::Command;

// Text safe for the man macros: backslashes, dashes and code points outside
// ASCII as escapes, and no line that starts with a control character.
std::string roff(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    tolvo::DecodedRune rune = tolvo::decode_rune(text, pos);
    pos += rune.width;
    if (rune.rune == '\\') {
      out += "\\e";
    } else if (rune.rune == '-') {
      out += "\\-";
    } else if (rune.rune == '\t') {
      out += ' ';
    } else if (rune.rune < 0x80) {
      out += static_cast<char>(rune.rune);
    } else {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\[u%04X]", static_cast<unsigned>(rune.rune));
      out += escape;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Paragraphs of a help text; indented lines (examples) keep their layout.
std::string body(std::string_view text) {
  std::string out;
  bool literal = false;
  for (const std::string& line : tolvo::split(text, "\n")) {
    const bool indented = line.starts_with(" ");
    if (tolvo::trim(line).empty()) {
      if (literal) out += ".fi\n", literal = false;
      out += ".PP\n";
      continue;
    }
    if (indented && !literal) out += ".nf\n", literal = true;
    if (!indented && literal) out += ".fi\n", literal = false;
    out += roff(literal ? line : tolvo::trim(line)) + "\n";
  }
  if (literal) out += ".fi\n";
  return out;
}

std::string page_name(const Command& command) {
  std::string name = command.path();
  for (char& c : name)
    if (c == ' ') c = '-';
  return name;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

void option(std::string& out, std::string_view names, std::string_view type, std::string_view help) {
  out += ".TP\n\\fB" + roff(names) + "\\fR";
  if (!type.empty()) out += " \\fI" + roff(type) + "\\fR";
  out += "\n" + roff(help) + "\n";
}

std::string page(Command& command, std::string_view version) {
  const std::string name = page_name(command);
  std::string out = ".TH \"" + roff(upper(name)) + "\" 1 \"\" \"tolvo " + roff(version) +
                    "\" \"tolvo manual\"\n";
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(command.short_text) + "\n";

  out += ".SH SYNOPSIS\n\\fB" + roff(command.path()) + "\\fR";
  const std::string_view use = command.use.substr(std::min(command.use.size(), command.name().size()));
  if (!tolvo::trim(use).empty()) out += " " + roff(tolvo::trim(use));
  if (tolvo::cli::has_available_children(command)) out += " \\fIcommand\\fR";
  out += " [\\fIflags\\fR]\n";

  out += ".SH DESCRIPTION\n";
  out += body(command.long_text.empty() ? command.short_text : command.long_text);

  out += ".SH OPTIONS\n";
  std::vector<const Command::Flag*> flags;
  for (const auto& flag : command.flags()) flags.push_back(flag.get());
  for (Command* up = command.parent(); up != nullptr; up = up->parent())
    for (const auto& flag : up->flags())
      if (flag->persistent) flags.push_back(flag.get());
  for (const Command::Flag* flag : flags) {
    std::string names = flag->shorthand ? std::string("-") + flag->shorthand + ", " : "";
    names += "--" + std::string(flag->name);
    std::string help(flag->help);
    if (flag->has_visible_default()) help += " (default " + flag->default_text + ")";
    option(out, names, flag->is_bool() ? "" : flag->type_name(), help);
  }
  option(out, "-h, --help", "", "help for " + std::string(command.name()));
  if (command.parent() == nullptr && !command.version.empty()) {
    option(out, "--version", "", "print \"tolvo <version>\" and exit");
  }

  std::vector<Command*> children;
  for (Command* child : tolvo::cli::sorted_children(command))
    if (tolvo::cli::is_available(*child)) children.push_back(child);
  if (!children.empty()) {
    out += ".SH COMMANDS\n";
    for (Command* child : children) {
      out += ".TP\n\\fB" + roff(child->name()) + "\\fR\n" + roff(child->short_text) +
             " (see \\fB" + roff(page_name(*child)) + "\\fR(1))\n";
    }
  }

  std::vector<std::string> see_also;
  if (command.parent() != nullptr) see_also.push_back(page_name(*command.parent()));
  for (Command* child : children) see_also.push_back(page_name(*child));
  if (command.parent() == nullptr) see_also.push_back("tolvo-completion");
  if (!see_also.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < see_also.size(); ++i) {
      out += ".BR " + roff(see_also[i]) + " (1)" + (i + 1 < see_also.size() ? "," : "") + "\n";
    }
  }
  return out;
}

bool write_pages(Command& command, const std::filesystem::path& dir, std::string_view version) {
  command.declare();
  std::ofstream file(dir / (page_name(command) + ".1"));
  file << page(command, version);
  if (!file) return false;
  for (Command* child : tolvo::cli::sorted_children(command))
    if (tolvo::cli::is_available(*child) && !write_pages(*child, dir, version)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tolvo-mangen <folder>\n";
    return 2;
  }
  auto root = tolvo::build_root_command();
  tolvo::cli::add_completion_command(*root);
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error || !write_pages(*root, dir, root->version)) {
    std::cerr << "tolvo-mangen: cannot write the pages into " << dir.string() << "\n";
    return 1;
  }
  return 0;
}
