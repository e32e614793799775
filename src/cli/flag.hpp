// Typed flags and the number and truth-value syntax they accept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace tolvo::cli {

struct Command::Flag {
  using Target = std::variant<std::string*, int*, std::int64_t*, bool*, std::vector<std::string>*>;

  std::string_view name;
  char shorthand = 0;  // 0: none
  std::string_view help;
  std::string default_text;  // the default as help shows it
  bool persistent = false;   // also a flag of every subcommand
  bool changed = false;      // given on the command line
  Target target;
  // The value in force when the flag is not given (a configured setting), as
  // the texts the flag would be given; asked only when the command runs or
  // shows its help. Empty: the declared default stands.
  std::function<Result<std::vector<std::string>>()> fallback = {};
  std::string env = {};  // the environment variable behind the fallback, for the man pages
  // How help shows the fallback's value (a password in a URL masked); null: as is.
  std::string (*shown)(std::string_view value) = nullptr;

  // Stores `value`. The error is the cause alone, as in
  // `strconv.ParseInt: parsing "x": invalid syntax`.
  Result<void> set(std::string_view value);
  // A boolean: given alone it means true, and it never takes the next word.
  bool is_bool() const { return std::holds_alternative<bool*>(target); }
  bool is_repeatable() const { return std::holds_alternative<std::vector<std::string>*>(target); }
  // "string", "int", "stringArray"... as help and errors name the type.
  std::string type_name() const;
  // False when the default is the zero value of the type (help omits it).
  bool has_visible_default() const;
  // The default as help shows it: the fallback's value when there is one.
  std::string default_in_force() const;
};

// Gives every flag of `command` (and the persistent flags it inherits) that
// was not on the command line its fallback value; they still count as not
// changed.
Result<void> settle_fallbacks(Command& command);

// An integer in Go literal syntax: an optional sign, then decimal, 0x.. hex,
// 0o.. or 0.. octal, 0b.. binary, with '_' between digits; it must fit in a
// signed integer of `bits` bits. Errors read
// `strconv.ParseInt: parsing "abc": invalid syntax` or `...: value out of range`.
Result<std::int64_t> parse_int(std::string_view text, int bits);

// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> parse_bool(std::string_view text);

}  // namespace tolvo::cli
