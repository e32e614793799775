/*
 * Turns flag texts into typed values and works out which default applies. Flag::set sends a text
 * to the parser for its target's type and marks the flag as changed on success. settle_fallbacks
 * feeds configured values through the same set and then takes the mark back, while
 * default_in_force asks the same fallback for what help should show.
 */
#include "cli/flag.hpp"

#include <limits>

#include "base/integer_text.hpp"
#include "base/text.hpp"

namespace tolvo::cli {
namespace {

Error syntax_error(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(text) + ": invalid syntax");
}

Error range_error(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(text) + ": value out of range");
}

}  // namespace

// bits must lie between 1 and 64, since it sets the shift for the limit. The sign is taken off
// first, but errors quote the whole input.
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
  IntegerStatus status = parse_magnitude(s, magnitude);
  if (status == IntegerStatus::syntax) return fail(syntax_error("ParseInt", text));
  // With 32 bits the limit is 2147483648: a positive value must stay below it, a negative one may
  // reach it.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (status == IntegerStatus::range || (!negative && magnitude >= cutoff) || (negative && magnitude > cutoff)) {
    return fail(range_error("ParseInt", text));
  }
  // Negated as unsigned, so the smallest value works too: 2^63 has no positive signed form to
  // negate.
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
  // Marked after the visit, because the list setter reads the old mark to decide whether to clear.
  // A failed parse changes neither mark nor target.
  if (result) changed = true;
  return result;
}

std::string Command::Flag::type_name() const {
  // The cases follow the order of the alternatives in Target, here and in has_visible_default.
  switch (target.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "int64";
    case 3: return "bool";
    default: return "stringArray";
  }
}

bool Command::Flag::has_visible_default() const {
  const std::string shown = default_in_force();
  switch (target.index()) {
    case 0: return !shown.empty();
    case 1:
    case 2: return shown != "0";
    case 3: return shown != "false";
    default: return shown != "[]";
  }
}

std::string Command::Flag::default_in_force() const {
  if (!fallback) return default_text;
  // Help still shows something when the configuration is broken; running the
  // command reports the problem.
  auto values = fallback();
  if (!values) return default_text;
  if (shown != nullptr) {
    for (auto& value : *values) value = shown(value);
  }
  if (is_repeatable()) {
    std::string list = "[";
    list += join(*values, ",");
    return list + "]";
  }
  // An empty fallback result leaves the declared default standing.
  return values->empty() ? default_text : values->front();
}

Result<void> settle_fallbacks(Command& command) {
  for (Command* owner = &command; owner != nullptr; owner = owner->parent()) {
    for (const auto& flag : owner->flags()) {
      if (owner != &command && !flag->persistent) continue;
      if (flag->changed || !flag->fallback) continue;
      auto values = flag->fallback();
      if (!values) return fail(values.error());
      for (const auto& value : *values) {
        // set marks the flag as changed, so with two values the first clears the list and the
        // second appends.
        if (auto set = flag->set(value); !set) {
          return fail("invalid value " + quote(value) + " for --" + std::string(flag->name) + ": " + set.error().message());
        }
      }
      // Taken back after the last value; done inside the loop, a list would keep just that value.
      flag->changed = false;
    }
  }
  return ok();
}

}  // namespace tolvo::cli
