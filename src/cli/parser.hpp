// Finding the command named by the leading words, and parsing its flags.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace tolvo::cli {

class Parser {
 public:
  struct Found {
    Command* command = nullptr;
    std::vector<std::string> args;  // the words without the command names
    std::string error;              // a root word that names no command
  };
  // The deepest command named by the words that are not flags or flag values.
  static Found find(Command& root, const std::vector<std::string>& args);

  struct Parsed {
    std::vector<std::string> positional;
    bool saw_dash = false;  // "--" ended the flags
  };
  // Sets the flags of `command` from `args`; the error is the text of the
  // "Error:" line ("unknown flag: --foo").
  static Result<Parsed> parse_flags(Command& command, const std::vector<std::string>& args);

  // Adds -h/--help to `command` once; the parser adds it just before use.
  static void add_help_flag(Command& command);
  static bool help_requested(const Command& command) { return command.help_value_; }
};

}  // namespace tolvo::cli
