#include "cli/flag.hpp"

#include <limits>

#include "base/text.hpp"

namespace tolvo::cli {
namespace {

Error syntax_error(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(text) + ": invalid syntax");
}

Error range_error(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(text) + ": value out of range");
}

// ASCII letters to lower case; other bytes change too, but never into a
// letter or digit that matters below.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscores_ok(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumStatus { ok, syntax, range };

// The magnitude of an unsigned literal whose base comes from its prefix.
NumStatus parse_magnitude(std::string_view s, std::uint64_t& out) {
  std::string_view whole = s;
  if (s.empty()) return NumStatus::syntax;
  unsigned base = 10;
  if (s[0] == '0') {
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
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = max / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumStatus::syntax;
    }
    if (d >= base) return NumStatus::syntax;
    if (n >= cutoff) return NumStatus::range;
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return NumStatus::range;
    n = n1;
  }
  if (underscores && !underscores_ok(whole)) return NumStatus::syntax;
  out = n;
  return NumStatus::ok;
}

}  // namespace

Result<std::int64_t> parse_int(std::string_view text, int bits) {
  if (text.empty()) return fail(syntax_error("ParseInt", text));
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  NumStatus status = parse_magnitude(s, magnitude);
  if (status == NumStatus::syntax) return fail(syntax_error("ParseInt", text));
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (status == NumStatus::range || (!negative && magnitude >= cutoff) || (negative && magnitude > cutoff)) {
    return fail(range_error("ParseInt", text));
  }
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Result<bool> parse_bool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return fail(syntax_error("ParseBool", text));
}

Result<void> Command::Flag::set(std::string_view value) {
  struct Setter {
    Flag& flag;
    std::string_view value;
    Result<void> operator()(std::string* t) const {
      *t = std::string(value);
      return ok();
    }
    Result<void> operator()(int* t) const {
      auto n = parse_int(value, 32);
      if (!n) return fail(n.error());
      *t = static_cast<int>(*n);
      return ok();
    }
    Result<void> operator()(std::int64_t* t) const {
      auto n = parse_int(value, 64);
      if (!n) return fail(n.error());
      *t = *n;
      return ok();
    }
    Result<void> operator()(bool* t) const {
      auto b = parse_bool(value);
      if (!b) return fail(b.error());
      *t = *b;
      return ok();
    }
    Result<void> operator()(std::vector<std::string>* t) const {
      // The first use replaces the default; later ones append.
      if (!flag.changed) t->clear();
      t->emplace_back(value);
      return ok();
    }
  };
  auto result = std::visit(Setter{*this, value}, target);
  if (result) changed = true;
  return result;
}

std::string Command::Flag::type_name() const {
  switch (target.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "int64";
    case 3: return "bool";
    default: return "stringArray";
  }
}

bool Command::Flag::has_visible_default() const {
  switch (target.index()) {
    case 0: return !default_text.empty();
    case 1:
    case 2: return default_text != "0";
    case 3: return default_text != "false";
    default: return default_text != "[]";
  }
}

}  // namespace tolvo::cli
