// Small text helpers shared by every command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

// Removes white space (ASCII and Unicode spaces) at both ends.
std::string trim(std::string_view text);

// A double-quoted text with backslash escapes, the "%q" of messages:
// \" \\ \n \t \r, other control characters as \x.. or \u....; printable
// Unicode is kept; invalid UTF-8 bytes become \x...
std::string quote(std::string_view text);

// Pads with blanks on the right to at least `width` characters (code points).
std::string pad_right(std::string_view text, std::size_t width);

// Number of code points in UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);

std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string to_lower_ascii(std::string_view text);
// Upper case by Unicode's simple mapping, whatever the user's locale ("jörg"
// gives "JÖRG"); invalid bytes are kept.
std::string to_upper(std::string_view text);
bool equal_fold(std::string_view a, std::string_view b);  // Unicode-simple case-insensitive

// UTF-8 decoding as the rest of the program sees it: an invalid or truncated
// sequence, an overlong form or a surrogate decodes as U+FFFD of width 1.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};
DecodedRune decode_rune(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t rune);
bool valid_utf8(std::string_view text);
// `text` with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tolvo
