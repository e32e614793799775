/*
 * Turns raw text into URL parts: two encoders walk the bytes themselves, copying those their rule
 * allows and sending the rest through one shared hex writer, while the third leaves the work to
 * Boost.URL.
 */
#include "base/url_escape.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace tolvo {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The unsigned type keeps both table indexes within 0 to 15: 0xE9 splits into 14 and 9 and gives
// "%E9".
void append_percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

}  // namespace

std::string escape_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool keep = is_unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string escape_pchar_segment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  boost::urls::encoding_opts opts;
  return boost::urls::encode(segment, boost::urls::pchars, opts);
}

std::string escape_query_component(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (unsigned char c : component) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal '+' goes to append_percent and becomes %2B, so it stays distinct from a space.
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

}  // namespace tolvo
