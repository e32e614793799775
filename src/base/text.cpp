/*
 * Handles text as UTF-8 that may be damaged: trimming, quoting, counting, splitting and changing
 * case. The scanning functions walk the bytes with decode_rune and advance by the width it
 * returns, which is at least 1 even for a bad byte, so their loops end. They look at its valid
 * flag where a bad byte needs its own treatment, because the replacement rune alone could also be
 * a real U+FFFD in the input. Character classes and non-ASCII case mapping come from one shared
 * locale object, with a fallback where it could not be created.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace tolvo {
namespace {

constexpr char32_t replacement_char = 0xFFFD;

// The C.UTF-8 locale gives Unicode character classes without depending on the
// user's locale settings; it is built into glibc.
locale_t unicode_locale() {
  // Created on first use and kept for the life of the process. newlocale returns a zero value on
  // failure, so callers test for that before they pass the result on.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// A fixed list, independent of the locale. The range ends at U+200A because U+200B, the zero width
// space, does not count as white space and must survive trim.
bool is_space(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable as %q understands it: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Other spaces, format and private-use characters
// are escaped so that they cannot hide in a message.
bool is_printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // U+0080 to U+009F are control characters.
  if (r < 0xA0) return false;
  if (r == 0xAD || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 || r == 0x180E ||
      r == 0xFEFF || r == 0x110BD || r == 0x110CD || r == 0xE0001)
    return false;
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x890 && r <= 0x891) || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) ||
      (r >= 0xE0020 && r <= 0xE007F))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // The ASCII blank was accepted by the first test, so this only turns away the other spaces, such
  // as U+00A0.
  if (is_space(r)) return false;
  locale_t locale = unicode_locale();
  // Without the locale, whatever passed the exclusions above counts as printable, so quote still
  // escapes controls, format characters and odd spaces.
  if (locale == locale_t{}) return true;
  return iswprint_l(static_cast<wint_t>(r), locale) != 0;
}

// Maps one code point to one code point, so foldings that need several letters are not covered.
// Without the locale only ASCII letters fold.
char32_t fold_simple(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t locale = unicode_locale();
  if (locale == locale_t{}) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), locale));
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x85 with 4 digits gives
// 0085. Bits above that width are dropped, so the caller picks a width that fits.
void append_hex(std::string& out, unsigned long value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

// `pos` must be less than text.size(), since the first byte is read without a check. A failed
// sequence consumes only its first byte, and the next call starts at the byte after it.
DecodedRune decode_rune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const DecodedRune invalid{replacement_char, 1, false};
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // invalid, not an overrun.
  const auto cont = [&](std::size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Example: C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return invalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return invalid;
    const char32_t r = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // Below 0x800 the two-byte form would have been enough, so E0 80 80 is overlong. The second
    // range holds the surrogates, which UTF-8 does not encode.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return invalid;
    const char32_t r = ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                       (byte(3) & 0x3F);
    // The lead byte alone does not settle the range: F0 80 80 80 is overlong, and F4 90 80 80
    // would be 0x110000, just past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return invalid;
    return {r, 4, true};
  }
  // What arrives here is a stray continuation byte (80 to BF), C0, C1 or F5 to FF.
  return invalid;
}

void append_utf8(std::string& out, char32_t r) {
  // Values that have no UTF-8 form are replaced before encoding, so what is appended is valid
  // whatever the caller passes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = replacement_char;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decode_rune(text, i);
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

// A truncated sequence yields one U+FFFD for each of its bytes, so E3 80 at the end becomes two.
// Each bad byte grows to three, so the result can outgrow the reserved size.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = decode_rune(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.width));
    } else {
      append_utf8(out, replacement_char);
    }
    i += d.width;
  }
  return out;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune d = decode_rune(text, begin);
    if (!d.valid || !is_space(d.rune)) break;
    begin += d.width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    // The view is cut at `end` so that decoding cannot reach into what has already been trimmed.
    const DecodedRune d = decode_rune(text.substr(0, end), start);
    // The width test catches a blank followed by a lone 0x80: stepping back lands on the blank,
    // whose width 1 stops short of `end`. Without the test the bad byte would be trimmed along
    // with it.
    if (!d.valid || start + d.width != end || !is_space(d.rune)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = decode_rune(text, i);
    // Tested before the rune is looked at, because a bad byte decodes as U+FFFD and would
    // otherwise pass as printable.
    if (!d.valid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // Both characters are printable, so they have to be caught before the printable test or they
    // would go out bare.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (is_printable(r)) {
      out.append(text.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            append_hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            append_hex(out, r, 4);
          } else {
            out += "\\U";
            append_hex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += decode_rune(text, i).width;
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = char_count(text);
  // The guard also prevents the unsigned subtraction from wrapping when the text is already wider.
  // Longer text is returned whole, not cut.
  if (count < width) out.append(width - count, ' ');
  return out;
}

// With a separator, n matches give n + 1 parts, and empty ones are kept: "a,b,,c" gives four, and
// an empty text gives one empty part. With an empty separator an empty text gives no parts at all.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) {
    // Like splitting into characters: one part per code point.
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t width = decode_rune(text, i).width;
      parts.emplace_back(text.substr(i, width));
      i += width;
    }
    return parts;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// Undoes split for the same non-empty separator. An empty list and a list of one empty string both
// give an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out += parts[i];
  }
  return out;
}

std::string to_upper(std::string_view text) {
  locale_t locale = unicode_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune r = decode_rune(text, pos);
    if (!r.valid) {
      out += text[pos];
    } else if (r.rune < 0x80) {
      out += static_cast<char>((r.rune >= 'a' && r.rune <= 'z') ? r.rune - ('a' - 'A') : r.rune);
    } else if (locale == locale_t{}) {
      out.append(text.substr(pos, r.width));
    } else {
      // The mapped rune is encoded afresh, since the upper-case form may take a different number
      // of bytes.
      append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(r.rune), locale)));
    }
    pos += r.width;
  }
  return out;
}

// Bytes from 0x80 up are left alone, so multi-byte characters come through unchanged.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps two separate positions because case variants can differ in byte length. For the same
// reason the sizes cannot be compared up front.
bool equal_fold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = decode_rune(a, i);
    const DecodedRune rb = decode_rune(b, j);
    if (!ra.valid || !rb.valid) {
      // Invalid bytes only match themselves.
      if (ra.valid != rb.valid || a[i] != b[j]) return false;
    } else if (ra.rune != rb.rune && fold_simple(ra.rune) != fold_simple(rb.rune)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  // Both must be used up, otherwise a mere prefix such as "issue" would match "issues".
  return i == a.size() && j == b.size();
}

}  // namespace tolvo
