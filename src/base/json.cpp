#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/text.hpp"

namespace tolvo {
namespace {

// `value` (finite, above zero) as d.ddde[+-]x with the fewest digits that read
// back to it. At each length the correctly rounded digits come first; when
// they fall below `value` and miss, the digits one unit above are tried too,
// since the doubles above a power of two lie twice as far apart as those
// below. (std::to_chars does this too, but the library's code for it brings
// in libm, one more shared library for every run of the program to load.)
std::string shortest_scientific(double value) {
  char text[40];
  for (int precision = 0; precision < 16; ++precision) {
    const int length = std::snprintf(text, sizeof text, "%.*e", precision, value);
    const double rounded = std::strtod(text, nullptr);
    if (rounded == value) return std::string(text, static_cast<std::size_t>(length));
    if (rounded > value) continue;
    const std::size_t e = static_cast<std::size_t>(std::strchr(text, 'e') - text);
    std::size_t i = e;
    while (i > 0) {
      --i;
      if (text[i] == '.') continue;
      if (text[i] != '9') {
        ++text[i];
        break;
      }
      text[i] = '0';
    }
    // All nines: one unit above is a power of ten, which a shorter length
    // has tried already.
    if (text[0] == '0') continue;
    if (std::strtod(text, nullptr) == value) return std::string(text, static_cast<std::size_t>(length));
  }
  // Seventeen digits always read back.
  const int length = std::snprintf(text, sizeof text, "%.16e", value);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

std::string format_number(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";  // not representable in JSON
  std::string out = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  if (value == 0) return out + "0";
  const std::string scientific = shortest_scientific(value);
  const std::string_view text = scientific;
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view power = text.substr(e + 1);
  if (power.front() == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);

  // `point`: where the decimal point falls after the first `point` digits.
  const int k = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (k <= point && point <= 21) return out + digits + std::string(static_cast<std::size_t>(point - k), '0');
  if (0 < point && point <= 21) return out + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  if (-6 < point && point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  out += digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  return out + std::to_string(exponent < 0 ? -exponent : exponent);
}

namespace {

// Appends `text` with the characters that are unsafe in HTML or in JavaScript
// source escaped. Only valid on JSON text: outside strings none of these bytes
// can occur, so every match is inside a string.
void escape_into(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* escape = nullptr;
    std::size_t width = 1;
    if (c == '<') {
      escape = "\\u003c";
    } else if (c == '>') {
      escape = "\\u003e";
    } else if (c == '&') {
      escape = "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      escape = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      continue;
    }
    out.append(text, start, i - start);
    out += escape;
    i += width - 1;
    start = i + 1;
  }
  out.append(text, start, text.size() - start);
}

bool needs_escape(std::string_view text) {
  for (const char c : text)
    if (c == '<' || c == '>' || c == '&' || c == '\xE2') return true;
  return false;
}

template <class J>
bool has_float(const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::number_float:
      return true;
    case nlohmann::detail::value_t::object:
    case nlohmann::detail::value_t::array:
      for (const auto& member : value)
        if (has_float(member)) return true;
      return false;
    default:
      return false;
  }
}

// A value holding fractional numbers, written as dump() would write it except
// that each such number takes the form of format_number(). The depth of values
// written here is bounded by json_max_depth (outside input) or by the program.
template <class J>
void dump_into(std::string& out, const J& value, int indent, int level) {
  const auto newline = [&](int at) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(at), ' ');
  };
  switch (value.type()) {
    case nlohmann::detail::value_t::number_float:
      out += format_number(value.template get<double>());
      return;
    case nlohmann::detail::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        out += J(key).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        out += indent < 0 ? ":" : ": ";
        dump_into(out, member, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
    case nlohmann::detail::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        dump_into(out, element, indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    default:
      out += value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      return;
  }
}

template <class J>
std::string encode_any(const J& value, int indent) {
  std::string dumped;
  if (has_float(value)) {
    dump_into(dumped, value, indent, 0);
  } else {
    dumped = value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  if (!needs_escape(dumped)) return dumped;
  std::string out;
  out.reserve(dumped.size() + 16);
  escape_into(out, dumped);
  return out;
}

// Checks the nesting depth without parsing, so that deeply nested input fails
// before a parser or a destructor could recurse on it.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > json_max_depth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// nlohmann's lexer takes a NUL byte for the end of the input, which would let
// whatever follows it pass unchecked. JSON text never contains one.
bool has_nul(std::string_view text) {
  return std::memchr(text.data(), '\0', text.size()) != nullptr;
}

Failure nul_byte() { return fail("invalid character '\\x00' in JSON text"); }

Failure too_deep() {
  return fail("json: exceeded max depth of " + std::to_string(json_max_depth));
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string parser_message(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

Result<OrderedJson> parse(std::string_view text) {
  if (!nesting_within_limit(text)) return too_deep();
  if (has_nul(text)) return nul_byte();
  // Invalid UTF-8 inside strings reads as U+FFFD instead of failing the whole
  // value; outside strings it stays a syntax error.
  std::string repaired;
  if (!valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  try {
    return OrderedJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(parser_message(e));
  }
}

// Builds the first value of the input through the library's SAX interface,
// stopping at the nesting limit. A parse error keeps its position and kind but
// not the token the parser stopped at, which may belong to a secret.
class FirstValueBuilder : public nlohmann::json_sax<OrderedJson> {
 public:
  explicit FirstValueBuilder(OrderedJson& root) : root_(root) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(OrderedJson::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(OrderedJson::object()); }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(OrderedJson::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = without_token(ex.what());
    return false;
  }

  // Empty while nothing failed.
  const std::string& error() const { return error_; }

 private:
  // Places `value` in the open container (under the last key in an object),
  // or as the root; returns where it went.
  OrderedJson* place(OrderedJson value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    OrderedJson& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    OrderedJson& member = parent[key_];  // a repeated key keeps its place, takes the new value
    member = std::move(value);
    return &member;
  }
  bool add(OrderedJson value) {
    place(std::move(value));
    return true;
  }
  bool open(OrderedJson container) {
    if (open_.size() >= static_cast<std::size_t>(json_max_depth)) {
      error_ = "exceeded max depth";
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  static std::string without_token(std::string message) {
    if (message.rfind("[json.exception.", 0) == 0) {
      auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    auto last_read = message.find("; last read:");
    if (last_read != std::string::npos) message.erase(last_read);
    return message;
  }

  OrderedJson& root_;
  std::vector<OrderedJson*> open_;  // the containers being filled, outermost first
  std::string key_;
  std::string error_;
};

}  // namespace

std::string_view json_kind(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::null: return "null";
    default: return "number";
  }
}

Failure json_type_error(std::string_view value, std::string_view field, std::string_view type) {
  return fail("json: cannot unmarshal " + std::string(value) + " into Go struct field " +
              std::string(field) + " of type " + std::string(type));
}

std::string encode(const Json& value, int indent) { return encode_any(value, indent); }
std::string encode(const OrderedJson& value, int indent) { return encode_any(value, indent); }

Result<OrderedJson> decode(std::string_view text) { return parse(text); }

Result<OrderedJson> decode_first(std::string_view text) {
  // As in decode(): a byte that is not UTF-8 reads as U+FFFD inside a string.
  std::string repaired;
  if (!valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  OrderedJson root;
  FirstValueBuilder builder(root);
  bool parsed = false;
  try {
    parsed = OrderedJson::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/false);
  } catch (const std::exception&) {
    parsed = false;  // not expected from the SAX parser; kept as a boundary guard
  }
  if (!parsed) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

Result<void> compact_into(std::string& out, std::string_view text) {
  if (!nesting_within_limit(text)) return too_deep();
  if (has_nul(text)) return nul_byte();
  std::string repaired;
  if (!Json::accept(text)) {
    if (valid_utf8(text)) {
      auto parsed = decode(text);
      if (!parsed) return fail(parsed.error());
      return fail("invalid JSON");
    }
    repaired = to_valid_utf8(text);
    if (!Json::accept(repaired)) return fail(decode(text).error());
    text = repaired;
  }

  // The text is valid JSON: copy it dropping white space between tokens and
  // escaping inside strings. Runs of ordinary bytes are copied in one append.
  out.reserve(out.size() + text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
      continue;
    }
    if (c != '"') {
      const char* run = p;
      while (p < end && *p != '"' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
      out.append(run, p);
      continue;
    }
    // A string: find its closing quote, then escape the run.
    const char* run = p++;
    while (*p != '"') p += (*p == '\\') ? 2 : 1;
    ++p;
    const std::string_view literal(run, static_cast<std::size_t>(p - run));
    if (needs_escape(literal)) {
      escape_into(out, literal);
    } else {
      out.append(literal);
    }
  }
  return ok();
}

Result<ObjectReader> ObjectReader::of(const OrderedJson& value, std::string_view what) {
  if (!value.is_object() && !value.is_null())
    return fail("json: cannot unmarshal " + std::string(json_kind(value)) +
                " into Go value of type " + std::string(what));
  return ObjectReader(value, std::string(what));
}

const OrderedJson* ObjectReader::find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  const OrderedJson* folded = nullptr;
  for (const auto& [name, member] : object_->items()) {
    if (name == key) return &member;
    if (!folded && equal_fold(name, key)) folded = &member;
  }
  return folded;
}

namespace {

Failure type_error(std::string_view what, std::string_view key, std::string_view value,
                   std::string_view type) {
  return json_type_error(value, std::string(what) + "." + std::string(key), type);
}

}  // namespace

Result<std::string> ObjectReader::text(std::string_view key) const {
  const OrderedJson* member = find(key);
  if (!member || member->is_null()) return std::string();
  if (!member->is_string()) return type_error(what_, key, std::string(json_kind(*member)), "string");
  return member->get<std::string>();
}

Result<std::int64_t> ObjectReader::integer(std::string_view key) const {
  const OrderedJson* member = find(key);
  if (!member || member->is_null()) return std::int64_t{0};
  if (member->is_number_integer() && !member->is_number_unsigned())
    return member->get<std::int64_t>();
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(value);
  }
  if (member->is_number())
    return type_error(what_, key, "number " + member->dump(), "int");
  return type_error(what_, key, std::string(json_kind(*member)), "int");
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  const OrderedJson* member = find(key);
  if (!member || member->is_null()) return false;
  if (!member->is_boolean()) return type_error(what_, key, std::string(json_kind(*member)), "bool");
  return member->get<bool>();
}

Result<Timestamp> ObjectReader::time(std::string_view key) const {
  const OrderedJson* member = find(key);
  if (!member || member->is_null()) return Timestamp{};
  if (!member->is_string()) return type_error(what_, key, json_kind(*member), "time.Time");
  return parse_rfc3339(member->get_ref<const std::string&>());
}

namespace {

const OrderedJson& empty_array() {
  static const OrderedJson empty = OrderedJson::array();
  return empty;
}

const OrderedJson& empty_object() {
  static const OrderedJson empty = OrderedJson::object();
  return empty;
}

}  // namespace

Result<const OrderedJson*> array_of(const OrderedJson& value, std::string_view element) {
  if (value.is_null()) return &empty_array();
  if (!value.is_array()) {
    return fail("json: cannot unmarshal " + std::string(json_kind(value)) + " into Go value of type []" +
                std::string(element));
  }
  return &value;
}

Result<const OrderedJson*> ObjectReader::array(std::string_view key, std::string_view element) const {
  const OrderedJson* member = find(key);
  if (!member || member->is_null()) return &empty_array();
  if (!member->is_array()) return type_error(what_, key, json_kind(*member), "[]" + std::string(element));
  return member;
}

Result<ObjectReader> ObjectReader::object(std::string_view key, std::string_view type) const {
  const OrderedJson* member = find(key);
  if (!member || member->is_null()) return ObjectReader(empty_object(), std::string(type));
  if (!member->is_object()) return type_error(what_, key, json_kind(*member), type);
  return ObjectReader(*member, std::string(type));
}

const OrderedJson& ObjectReader::members() const {
  return object_->is_object() ? *object_ : empty_object();
}

}  // namespace tolvo
