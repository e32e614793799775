// The number reading of `agent opened-pr <pr>`: a formatted scan of one
// integer. The scan first collects a token (sign, base prefix, digits of that
// base and underscores) and then converts it with the base taken from the
// prefix, so "180abc" reads 180, "0x10" 16, "010" 8 and "08" 0.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "agent/scan_integer.hpp"
#include "base/text.hpp"

namespace tolvo {
namespace {

constexpr std::string_view binary_digits = "01_";
constexpr std::string_view octal_digits = "01234567_";
constexpr std::string_view decimal_digits = "0123456789_";
constexpr std::string_view hex_digits = "0123456789aAbBcCdDeEfF_";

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
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An unsigned number whose base follows its prefix; nullopt on a bad digit,
// a misplaced underscore or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    base = 8;
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (n > (max - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  if (underscores && !underscores_ok(whole)) return std::nullopt;
  return n;
}

std::optional<std::int64_t> parse_signed(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  auto magnitude = parse_unsigned(token);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude >= limit) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::optional<std::int64_t> scan_integer(std::string_view text) {
  // Trailing characters are ignored anyway, so trimming both ends only skips
  // the leading white space.
  const std::string input = trim(text);
  std::size_t i = 0;
  auto accept = [&](std::string_view set) {
    if (i < input.size() && set.find(input[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };

  accept("+-");
  std::string_view digits = decimal_digits;
  bool have_digits = false;
  if (accept("0")) {
    have_digits = true;
    if (accept("bB")) {
      digits = binary_digits;
    } else if (accept("xX")) {
      digits = hex_digits;
    } else {
      accept("oO");
      digits = octal_digits;
    }
  }
  if (!have_digits && !accept(digits)) return std::nullopt;
  while (accept(digits)) {
  }
  return parse_signed(std::string_view(input).substr(0, i));
}

}  // namespace tolvo
