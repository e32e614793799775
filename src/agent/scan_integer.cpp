// The number reading of `agent opened-pr <pr>`: a formatted scan of one
// integer. The scan first collects a token (sign, base prefix, digits of that
// base and underscores) and then converts it with the base taken from the
// prefix, so "180abc" reads 180, "0x10" 16, "010" 8 and "08" 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/scan_integer.hpp"
#include "base/integer_text.hpp"
#include "base/text.hpp"

namespace tolvo {
namespace {

constexpr std::string_view binary_digits = "01_";
constexpr std::string_view octal_digits = "01234567_";
constexpr std::string_view decimal_digits = "0123456789_";
constexpr std::string_view hex_digits = "0123456789aAbBcCdDeEfF_";

std::optional<std::int64_t> parse_signed(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (parse_magnitude(token, magnitude) != IntegerStatus::ok) return std::nullopt;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude >= limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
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
