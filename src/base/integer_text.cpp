/*
 * Turns the text of an unsigned literal into a 64-bit value. parse_magnitude() picks the base from
 * the prefix and adds up the digits, skipping underscores; if it met one, it has underscores_ok()
 * check the whole literal, prefix included.
 */
#include "base/integer_text.hpp"

#include <limits>

namespace tolvo {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and a
// digit ("1_000", "0x_ff"); never first, last or doubled.
bool underscores_ok(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // In "1__0" the second underscore finds `saw` at '_' and fails here.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

IntegerStatus parse_magnitude(std::string_view s, std::uint64_t& out) {
  const std::string_view whole = s;
  if (s.empty()) return IntegerStatus::syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // Three characters are needed for a prefix and a digit. A bare "0x" falls through to octal,
    // where x counts as 33 and is a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For "0" nothing is left, the loop does not run and the result is 0.
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The smallest `n` that overflows when multiplied by `base`: 1844674407370955162 for base 10.
  const std::uint64_t cutoff = max / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (is_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return IntegerStatus::syntax;
    }
    if (d >= base) return IntegerStatus::syntax;
    if (n >= cutoff) return IntegerStatus::range;
    n *= base;
    const std::uint64_t n1 = n + d;
    // The product fits but the sum may wrap: 18446744073709551610 plus 5 is the maximum, plus 6
    // gives 0.
    if (n1 < n) return IntegerStatus::range;
    n = n1;
  }
  if (underscores && !underscores_ok(whole)) return IntegerStatus::syntax;
  out = n;
  return IntegerStatus::ok;
}

}  // namespace tolvo
