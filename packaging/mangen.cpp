// Writes one man page per command of the command tree into a folder:
//   tolvo-mangen <folder>
// Run at build time, so the pages always match the flags, defaults and help
// texts the program itself has.
#include <stdlib.h>

#include <algorithm>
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
#include "config/settings.hpp"

namespace {

using tolvo::cli::Command;

// Text safe for the man macros: backslashes, dashes and code points outside
// ASCII as escapes, and no line that starts with a control character.
std::string roff(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    // Reads one code point at a time and moves on by its encoded width, so a multi-byte character
    // becomes one escape and not one per byte.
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
      // At least four hex digits: U+00E9 gives \[u00E9], U+1F600 gives \[u1F600]. Even eight
      // digits fit the buffer.
      std::snprintf(escape, sizeof escape, "\\[u%04X]", static_cast<unsigned>(rune.rune));
      out += escape;
    }
  }
  // The zero-width \& keeps a leading dot or quote from being read as a macro. Only the start of
  // the text is checked, which is why body() passes its text line by line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Paragraphs of a help text; indented lines (examples) keep their layout.
std::string body(std::string_view text) {
  std::string out;
  // True while an .nf block is open; each .nf needs its .fi, or the rest of the page would stay
  // unfilled.
  bool literal = false;
  for (const std::string& line : tolvo::split(text, "\n")) {
    const bool indented = line.starts_with(" ");
    if (tolvo::trim(line).empty()) {
      // A blank line ends the example too, so an example with a blank line inside becomes two .nf
      // blocks with a .PP between them.
      if (literal) out += ".fi\n", literal = false;
      out += ".PP\n";
      continue;
    }
    if (indented && !literal) out += ".nf\n", literal = true;
    if (!indented && literal) out += ".fi\n", literal = false;
    // Here literal equals indented. Example lines keep their leading spaces; others are trimmed,
    // because roff breaks the line at leading white space.
    out += roff(literal ? line : tolvo::trim(line)) + "\n";
  }
  if (literal) out += ".fi\n";
  return out;
}

// "tolvo dispatcher run" becomes "tolvo-dispatcher-run". File names, titles and cross references
// all come from here, so they agree.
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

// Appends one tagged entry. .TP takes the next line as the tag and what follows as its text, so
// names and type must share a line.
void option(std::string& out, std::string_view names, std::string_view type, std::string_view help) {
  out += ".TP\n\\fB" + roff(names) + "\\fR";
  if (!type.empty()) out += " \\fI" + roff(type) + "\\fR";
  out += "\n" + roff(help) + "\n";
}

// Variables every command may read, for the root page.
struct Variable {
  // A variable's name, or a path for the entries of general_files.
  const char* name;
  const char* meaning;
};
// TOLVO_CONFIG must stay first: environment_and_files() takes its meaning from element 0 for the
// pages below the root.
constexpr Variable general_variables[] = {
    {"TOLVO_CONFIG", "the one configuration file to read instead of the user's and the system's; "
                     "empty: none"},
    {"TOLVO_CREDENTIALS_PATH", "the credentials file (default ~/.config/tolvo/credentials.json)"},
    {"FORGEJO_TOKEN", "Forgejo API token (else the tea configuration)"},
    {"MATRIX_TOKEN", "Matrix access token of the chat commands"},
    {"MATRIX_BOT_TOKEN", "Matrix bot token (chat commands; dispatcher run forwards it to agents)"},
    {"MATRIX_SYNC_TOKEN", "Matrix token of the dispatcher's own sync loop"},
    {"SOURCEBOT_TOKEN", "Sourcebot token (else ~/.config/tolvo/sourcebot-token)"},
    {"HOME", "where the user's files are found"},
    {"JOURNAL_STREAM", "set by systemd: the services then log with priorities and no time stamp"},
};

constexpr const char* config_files[] = {"~/.config/tolvo/config.yaml", "/etc/tolvo/config.yaml"};

constexpr Variable general_files[] = {
    {"~/.config/tolvo/config.yaml", "the user's settings (see tolvo-config-show(1)); wins over the system's"},
    {"/etc/tolvo/config.yaml", "the system's settings"},
    {"~/.config/tolvo/credentials.json", "slot tokens written by the provision commands (mode 0600)"},
    {"~/.config/tolvo/sourcebot-token", "Sourcebot token"},
    {"~/.config/tolvo/matrix-bot-token", "Matrix bot token of dispatcher run"},
    {"~/.config/tea/config.yml", "tea logins, a source of Forgejo tokens"},
    {"/tmp/tolvo-dispatcher-state.json", "the dispatcher's slots and queue (dispatcher run --state-file)"},
    {"/tmp/wakeup-<slot>.log", "the WAKEUP lines of a slot's listener (mode 0600)"},
};

// The long-running services, which tell a configuration error apart.
bool is_service(const Command& command) {
  // Compares whole command paths, so renaming either command means changing it here as well, or
  // its page loses exit status 78.
  const std::string path = command.path();
  return path == "tolvo dispatcher run" || path == "tolvo agent wakeup";
}

// The root page lists every setting and the general variables and files. Any other page lists just
// the variables behind the flags it was given, and has ENVIRONMENT and FILES sections only if
// there are some.
void environment_and_files(std::string& out, const Command& command,
                           const std::vector<const Command::Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> variables;
  if (command.parent() == nullptr) {
    for (const auto& setting : tolvo::config::all_settings()) {
      variables.emplace_back(std::string(setting.env),
                             "setting " + std::string(setting.key) + ": " + std::string(setting.meaning));
    }
    for (const auto& v : general_variables) variables.emplace_back(v.name, v.meaning);
  } else {
    for (const Command::Flag* flag : flags) {
      if (flag->env.empty()) continue;
      // Flags may share a variable; the first one names it. page() puts a command's own flags
      // ahead of inherited ones, so its own flag wins.
      if (std::any_of(variables.begin(), variables.end(), [&](const auto& v) { return v.first == flag->env; }))
        continue;
      variables.emplace_back(flag->env, "default of --" + std::string(flag->name) + " (see FILES)");
    }
    // The configuration file matters to this page only if some flag can take its value from a
    // setting.
    if (!variables.empty()) variables.emplace_back("TOLVO_CONFIG", general_variables[0].meaning);
  }
  if (!variables.empty()) {
    out += ".SH ENVIRONMENT\n";
    for (const auto& [name, meaning] : variables) option(out, name, "", meaning);
  }
  if (command.parent() == nullptr) {
    out += ".SH FILES\n";
    for (const auto& f : general_files) option(out, f.name, "", f.meaning);
  } else if (!variables.empty()) {
    out += ".SH FILES\n";
    for (const char* file : config_files) {
      option(out, file, "", "settings read when a flag above is not given: flag, then environment, "
                            "then ~/.config/tolvo/config.yaml, then /etc/tolvo/config.yaml, then the "
                            "build's default");
    }
  }
  out += ".SH EXIT STATUS\n";
  option(out, "0", "", "success, or help was shown");
  option(out, "1", "", "an error; the message is on standard error");
  if (is_service(command)) {
    option(out, "78", "", "a configuration error (a bad flag or setting): restarting will not help");
  }
}

// Builds the whole page as text. The command and its ancestors must have been declared already,
// since their flags are read here; write_pages() sees to that from the root down.
std::string page(Command& command, std::string_view version) {
  const std::string name = page_name(command);
  // The date argument is left empty, so the page does not change with the day it is built.
  std::string out = ".TH \"" + roff(upper(name)) + "\" 1 \"\" \"tolvo " + roff(version) +
                    "\" \"tolvo manual\"\n";
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(command.short_text) + "\n";

  out += ".SH SYNOPSIS\n\\fB" + roff(command.path()) + "\\fR";
  // Drops the command's name from the front of its usage text: "get URL" with the name "get"
  // leaves " URL". The min keeps substr from throwing when the name is longer than the text.
  const std::string_view use = command.use.substr(std::min(command.use.size(), command.name().size()));
  if (!tolvo::trim(use).empty()) out += " " + roff(tolvo::trim(use));
  if (tolvo::cli::has_available_children(command)) out += " \\fIcommand\\fR";
  out += " [\\fIflags\\fR]\n";

  out += ".SH DESCRIPTION\n";
  out += body(command.long_text.empty() ? command.short_text : command.long_text);

  out += ".SH OPTIONS\n";
  std::vector<const Command::Flag*> flags;
  for (const auto& flag : command.flags()) flags.push_back(flag.get());
  // Adds inherited flags, nearest ancestor first. An ancestor's flag that is not persistent does
  // not apply here and is left out.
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
  environment_and_files(out, command, flags);

  // The same filter as in write_pages(), so the children listed here and under SEE ALSO are those
  // that get a page.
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
  // Each page once: the root's children already hold completion.
  for (std::size_t i = 0; i < see_also.size(); ++i) {
    // Looks for the entry among those before it, so the first of two equal names stays.
    if (std::find(see_also.begin(), see_also.begin() + static_cast<std::ptrdiff_t>(i), see_also[i]) !=
        see_also.begin() + static_cast<std::ptrdiff_t>(i)) {
      // Stepping back makes the loop visit the entry that moved into this place. The index is at
      // least 1 here, as entry 0 has nothing before it to match.
      see_also.erase(see_also.begin() + static_cast<std::ptrdiff_t>(i--));
    }
  }
  if (!see_also.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < see_also.size(); ++i) {
      // .BR alternates bold and roman without a space between: the name is bold, "(1)" and the
      // comma roman.
      out += ".BR " + roff(see_also[i]) + " (1)" + (i + 1 < see_also.size() ? "," : "") + "\n";
    }
  }
  return out;
}

// Writes the command's page, then its children's, depth first. The first failure stops the walk
// and leaves the pages already written in place.
bool write_pages(Command& command, const std::filesystem::path& dir, std::string_view version) {
  // Must come before page(), which reads the flags.
  command.declare();
  std::ofstream file(dir / (page_name(command) + ".1"));
  file << page(command, version);
  // A failed open also shows here, as the stream stays failed through the write.
  if (!file) return false;
  // A child that is not available is skipped together with everything below it.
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
  // The pages show the build's defaults, never this machine's configuration.
  ::setenv("TOLVO_CONFIG", "", 1);
  // Done before the tree is built and declared, so no setting from the environment can reach a
  // default shown in the pages.
  for (const auto& setting : tolvo::config::all_settings()) ::unsetenv(std::string(setting.env).c_str());
  auto root = tolvo::build_root_command();
  // Added before the walk, so that completion gets a page like the other commands.
  tolvo::cli::add_completion_command(*root);
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  // A folder that already exists is no error; with the error code, a failure is reported below
  // instead of thrown.
  std::filesystem::create_directories(dir, error);
  if (error || !write_pages(*root, dir, root->version)) {
    std::cerr << "tolvo-mangen: cannot write the pages into " << dir.string() << "\n";
    return 1;
  }
  return 0;
}
