// Finding the command and parsing flags. The rules mirror the common Go
// command-line convention (long flags with "=" or a following word, booleans
// alone, "--" ending the flags, flags and words interleaved), and so does the
// one oddity that comes with it: while the command is being found, a word
// after an unknown flag is taken as that flag's value.
#include "cli/parser.hpp"

#include <algorithm>
#include <memory>

#include "base/text.hpp"
#include "cli/completion.hpp"
#include "cli/flag.hpp"
#include "cli/help.hpp"

namespace tolvo::cli {
namespace {

// Turns a list of words into one command run. Parser::find walks down the tree, matching a child,
// removing its word and classifying the rest again, because each command brings its own flags.
// parse_flags then splits what is left into flag values and positional words, and execute joins
// the two, checks the argument count and calls the handler. A command must be declared before its
// flags are looked up, and add_help_flag must come before parse_flags so that -h is known.
// Failures travel as texts to execute, which prints them and chooses the exit status.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool has_equals(std::string_view s) { return s.find('=') != std::string_view::npos; }

// The first match is returned, so the command's own flag hides an inherited one with the same
// letter, and a nearer ancestor hides a farther one. Ancestors count only through their persistent
// flags. The pointer stays owned by the command's flag list.
Command::Flag* find_shorthand(const Command& command, char c) {
  for (const auto& flag : command.flags()) {
    if (flag->shorthand == c) return flag.get();
  }
  for (const Command* up = command.parent(); up != nullptr; up = up->parent()) {
    for (const auto& flag : up->flags()) {
      if (flag->persistent && flag->shorthand == c) return flag.get();
    }
  }
  return nullptr;
}

// A word that is a flag expecting its value in the next word. Unknown flags
// count as such.
bool takes_next_word(std::string_view s, const Command& command) {
  // `--name=x` carries its value within the word, so the next word is free to name a command.
  if (has_equals(s)) return false;
  if (starts_with(s, "--")) {
    const auto* flag = command.find_flag(s.substr(2));
    return flag == nullptr || !flag->is_bool();
  }
  // Just a lone letter such as `-n` can claim the next word here; a longer group such as `-nfoo`
  // is treated as complete in itself.
  if (s.size() == 2 && s[0] == '-') {
    const auto* flag = find_shorthand(command, s[1]);
    return flag == nullptr || !flag->is_bool();
  }
  return false;
}

// The words that may name subcommands: neither flags nor flag values.
std::vector<std::string> strip_flags(const std::vector<std::string>& args, const Command& command) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (takes_next_word(s, command)) {
      // `i` already points past the flag. If at most one word is left, it is the flag's value, so
      // no command word can follow: for {"--host", "x"} this is 2 - 1 = 1, and the scan ends.
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    // Empty words and a lone "-" are dropped, since neither can name a command. They are still in
    // the caller's list, where parse_flags keeps them as positional words.
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// `args` without the first word equal to `word` that is not a flag value.
std::vector<std::string> remove_word(const std::vector<std::string>& args, const std::string& word,
                                     const Command& command) {
  // Must classify words just as strip_flags does, so that the word removed is the one that was
  // matched. On `search`, {"--host", "query", "query"} loses the word at index 2, because index 1
  // is the value of --host.
  for (std::size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (takes_next_word(s, command)) {
      // Together with the loop's own increment this steps over both the flag and its value.
      ++pos;
      continue;
    }
    if (!starts_with(s, "-") && s == word) {
      std::vector<std::string> rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return rest;
    }
  }
  return args;
}

// Levenshtein distance without regard to ASCII case, kept in a single row: after pass i, row[j] is
// the cost of turning the first i letters of `s` into the first j of `t`. "pear" and "pair" differ
// in two letters and give 2; an empty word gives the length of the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::string s = to_lower_ascii(a);
  std::string t = to_lower_ascii(b);
  std::vector<std::size_t> row(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    // Holds the previous pass's row[j - 1], which the inner loop has overwritten by the time it is
    // needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= t.size(); ++j) {
      std::size_t above = row[j];
      // The cheapest of dropping a letter of `s`, adding one of `t`, or replacing one by the
      // other, which costs nothing when they are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (s[i - 1] == t[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[t.size()];
}

// "\n\nDid you mean this?\n\tagent\n", or nothing.
std::string suggestions(const Command& command, std::string_view typed) {
  std::string list;
  for (Command* child : sorted_children(command)) {
    if (!is_available(*child)) continue;
    std::string_view name = child->name();
    // The prefix test catches short beginnings that are too far away by distance: "s" is 4 edits
    // from "serve" but still suggests it.
    if (edit_distance(typed, name) <= 2 || starts_with(to_lower_ascii(name), to_lower_ascii(typed))) {
      list += "\t" + std::string(name) + "\n";
    }
  }
  return list.empty() ? "" : "\n\nDid you mean this?\n" + list;
}

// A byte as a Go character literal: 'x'.
std::string char_literal(char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned (they
  // exceed 0x7e), so they reach the hex form below.
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  auto u = static_cast<unsigned char>(c);
  // The unsigned copy keeps both indexes within 0 to 15. A newline, 0x0a, gives '\x0a'.
  return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

Result<void> set_flag(Command::Flag& flag, std::string_view value) {
  auto stored = flag.set(value);
  if (stored) return ok();
  // Names the flag as its help line does, "-h, --help" with a letter and "--count" without, so the
  // user sees both spellings.
  std::string name = (flag.shorthand ? std::string("-") + flag.shorthand + ", --" : std::string("--")) +
                     std::string(flag.name);
  return fail("invalid argument " + quote(value) + " for " + quote(name) + " flag: " + stored.error().message());
}

std::string format_count_error(const ArgRule& rule, std::size_t received) {
  std::string n = std::to_string(received);
  switch (rule.kind) {
    case ArgRule::Kind::exact:
      return "accepts " + std::to_string(rule.min) + " arg(s), received " + n;
    case ArgRule::Kind::range:
      return "accepts between " + std::to_string(rule.min) + " and " + std::to_string(rule.max) +
             " arg(s), received " + n;
    default:
      // check_args sends the at_least kind here; exact and range are handled above.
      return "requires at least " + std::to_string(rule.min) + " arg(s), only received " + n;
  }
}

Result<void> check_args(const Command& command, const std::vector<std::string>& args) {
  const ArgRule& rule = command.args;
  const auto n = args.size();
  switch (rule.kind) {
    case ArgRule::Kind::any:
      return ok();
    case ArgRule::Kind::none:
      // A command that takes no words reports the first extra one as an unknown command instead of
      // giving a count, since it was most likely meant as a subcommand.
      if (!args.empty()) return fail("unknown command " + quote(args[0]) + " for " + quote(command.path()));
      return ok();
    case ArgRule::Kind::exact:
      // The limits are cast to the unsigned type of `n` for the comparison, so a rule must not
      // hold a negative limit.
      if (n != static_cast<std::size_t>(rule.min)) return fail(format_count_error(rule, n));
      return ok();
    case ArgRule::Kind::range:
      if (n < static_cast<std::size_t>(rule.min) || n > static_cast<std::size_t>(rule.max)) {
        return fail(format_count_error(rule, n));
      }
      return ok();
    case ArgRule::Kind::at_least:
      if (n < static_cast<std::size_t>(rule.min)) return fail(format_count_error(rule, n));
      return ok();
  }
  return ok();
}

// Go's %#q of a list of words: [`a` `b`].
std::string quoted_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A backquoted Go string cannot hold a backquote, and control characters other than tab would
    // not be readable in it; such a word goes through quote() instead.
    bool plain = std::none_of(w.begin(), w.end(), [](char c) {
      return c == '`' || c == 0x7f || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
    });
    out += (i ? " " : "") + (plain ? "`" + w + "`" : quote(w));
  }
  return out + "]";
}

void declare_help_command(Command& help) {
  // Built when the command is declared rather than stored in the table, because it contains the
  // name of the root, which is known only once the command is attached to a tree.
  help.long_text = help.keep("Help provides help for any command in the application.\nSimply type " +
                             std::string(help.root().name()) + " help [path to command] for full details.");
  help.run = [](Command& self, const std::vector<std::string>& args) -> Result<void> {
    Command& top = self.root();
    // Searches again from the root with the words after `help`, so `help search query` reaches the
    // same command as `search query`. As find refuses unknown words only at the root, `help search
    // nope` prints the page of `search`.
    auto found = Parser::find(top, args);
    if (!found.error.empty()) {
      self.err() << "Unknown help topic " << quoted_list(args) << "\n" << usage_text(top);
      return ok();
    }
    // The topic was found but is not going to be parsed, so its -h flag has to be added here or
    // the page would lack that line.
    Parser::add_help_flag(*found.command);
    self.out() << help_text(*found.command);
    return ok();
  };
  help.complete = [](Command& self, const std::vector<std::string>& args, std::string_view to_complete) {
    // This directive also goes out with the empty list for an unknown topic.
    Completions result{{}, comp_no_file};
    auto found = Parser::find(self.root(), args);
    if (!found.error.empty()) return result;
    for (Command* child : sorted_children(*found.command)) {
      // `help` is let through by name, whatever is_available says of it.
      if ((is_available(*child) || child->name() == "help") && starts_with(child->name(), to_complete)) {
        result.candidates.push_back(std::string(child->name()) + "\t" + std::string(child->short_text));
      }
    }
    return result;
  };
}

constexpr CommandSpec help_commands[] = {{"help [command]", "Help about any command", declare_help_command}};

}  // namespace

Parser::Found Parser::find(Command& root, const std::vector<std::string>& args) {
  Command* command = &root;
  // Declaring comes first because strip_flags needs to know which flags take a value.
  command->declare();
  std::vector<std::string> rest = args;
  for (;;) {
    auto words = strip_flags(rest, *command);
    if (words.empty()) break;
    Command* child = command->find_child(words[0]);
    if (child == nullptr) break;
    // `command` must still be the parent here: its flags decided which words were candidates, and
    // the removal has to judge them alike. Flags stay in the list for parse_flags, so `search
    // --host h query q` ends at `query` with {"--host", "h", "q"}.
    rest = remove_word(rest, words[0], *command);
    command = child;
    command->declare();
  }
  Found found{command, rest, ""};
  // Only the root refuses a word that names none of its commands; a group
  // below it shows its help instead.
  if (command->args.kind == ArgRule::Kind::any && command->has_children() && command->parent() == nullptr) {
    auto words = strip_flags(rest, *command);
    if (!words.empty()) {
      found.error = "unknown command " + quote(words[0]) + " for " + quote(command->path()) +
                    suggestions(*command, words[0]);
    }
  }
  return found;
}

void Parser::add_help_flag(Command& command) {
  // Makes repeated calls harmless and leaves a command's own `help` flag in place.
  if (command.find_flag("help") != nullptr) return;
  command.flag_bool("help", &command.help_value_, false, command.keep("help for " + std::string(command.name())));
  // Relies on flag_bool having just appended the flag at the end; nothing may be added between the
  // two lines.
  command.flags_.back()->shorthand = 'h';
}

// Flags are set as they are met, so an error leaves the earlier ones changed, and for a flag
// holding one value the last occurrence wins.
Result<Parser::Parsed> Parser::parse_flags(Command& command, const std::vector<std::string>& args) {
  Parsed parsed;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    if (s.size() < 2 || s[0] != '-') {
      parsed.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        parsed.saw_dash = true;
        parsed.positional.insert(parsed.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      std::string_view body = std::string_view(s).substr(2);
      // `body` has at least one character, as the bare "--" was handled above. This refuses `---x`
      // and `--=x`.
      if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + s);
      auto eq = body.find('=');
      // Splits at the first '=', so `--name=a=b` sets "a=b" and `--name=` sets an empty value.
      // Without '=', npos makes substr return the whole body.
      std::string_view name = body.substr(0, eq);
      Command::Flag* flag = command.find_flag(name);
      if (flag == nullptr) return fail("unknown flag: --" + std::string(name));
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (flag->is_bool()) {
        // A boolean leaves the next word alone: `--all yes` sets it to true and keeps "yes" as a
        // positional word.
        value = "true";
      } else if (i < args.size()) {
        // The word is taken whatever it looks like, which lets `--big -5` pass a negative number.
        value = args[i++];
      } else {
        return fail("flag needs an argument: " + s);
      }
      if (auto set = set_flag(*flag, value); !set) return fail(set.error());
      continue;
    }
    // One or more single-letter flags after one dash: "-h", "-h=false".
    std::string_view shorthands = std::string_view(s).substr(1);
    // Each turn consumes one letter, or everything when a value follows. In `-hx`, `h` is set to
    // true and the next turn fails on 'x', reporting the remaining "-x".
    while (!shorthands.empty()) {
      char c = shorthands[0];
      Command::Flag* flag = find_shorthand(command, c);
      if (flag == nullptr) {
        return fail("unknown shorthand flag: " + char_literal(c) + " in -" + std::string(shorthands));
      }
      std::string value;
      std::string_view next = shorthands.substr(1);
      // Needs at least one character after the '='.
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        next = {};
      } else if (flag->is_bool()) {
        value = "true";
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        next = {};
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return fail("flag needs an argument: " + char_literal(c) + " in -" + std::string(shorthands));
      }
      if (auto set = set_flag(*flag, value); !set) return fail(set.error());
      shorthands = next;
    }
  }
  return parsed;
}

int execute(Command& root, const std::vector<std::string>& args) {
  if (root.has_children()) {
    // A root that brings its own `help` or `completion` keeps it. Both are added before the
    // search, so that find can match them.
    if (root.find_child("help") == nullptr) root.add(help_commands);
    if (root.find_child("completion") == nullptr) add_completion_command(root);
    if (!args.empty() && root.find_child(args[0]) == nullptr) add_complete_request_command(root, args[0]);
  }
  // The error stream is started only for an error: a run that succeeds does
  // not start the stream library.
  auto found = Parser::find(root, args);
  if (!found.error.empty()) {
    root.err() << "Error: " << found.error << "\n"
               << "Run '" << found.command->path() << " --help' for usage.\n"
               << found.error << "\n";
    return 1;
  }
  Command& command = *found.command;
  // A flag of the root alone (help and completion list it there).
  bool* version_requested = nullptr;
  // Added after find, so only flag parsing sees it. The pointer stays null when there is no
  // version text or the root has its own `version` flag, and the test further down relies on that.
  if (!root.version.empty() && root.find_flag("version") == nullptr) {
    version_requested = &root.own(std::make_unique<bool>(false));
    root.flag_bool("version", version_requested, false, root.keep("version for " + std::string(root.name())));
  }

  // The lambda lets each step leave early with its error, while the printing and the exit status
  // are handled once below it.
  auto outcome = [&]() -> Result<void> {
    std::vector<std::string> positional = found.args;
    // A command that turns parsing off gets its words untouched, -h included.
    if (!command.disable_flag_parsing) {
      Parser::add_help_flag(command);
      auto parsed = Parser::parse_flags(command, found.args);
      if (!parsed) return fail(parsed.error());
      positional = std::move(parsed->positional);
    }
    if (&command == &root && version_requested != nullptr && *version_requested) {
      command.print(std::string(root.name()) + " " + std::string(root.version) + "\n");
      return ok();
    }
    // Comes before the argument check, so that `one --help` prints help rather than complaining of
    // a missing argument. A group without a handler ends here too, with status 0.
    if (Parser::help_requested(command) || !command.run) {
      command.print(help_text(command));
      return ok();
    }
    if (auto valid = check_args(command, positional); !valid) return valid;
    // Runs after the count check and just before the handler, so neither a help request nor a
    // wrong count gets this far.
    if (auto settled = settle_fallbacks(command); !settled) return settled;
    return command.run(command, positional);
  }();
  if (outcome) return 0;

  const std::string& text = outcome.error().message();
  root.err() << "Error: " << text << "\n" << usage_text(command) << "\n" << text << "\n";
  // Configuration errors have an exit status of their own, which lets callers tell them from other
  // failures.
  return outcome.error().kind() == ErrorKind::configuration ? exit_status_configuration : 1;
}

}  // namespace tolvo::cli
