// JSON writing and reading with the program's conventions.
//
// Writing: records are nlohmann::ordered_json built in field order (left-out
// fields simply not added); free maps are nlohmann::json (sorted keys).
// encode() adds the escapes \u003c \u003e \u0026 \u2028 \u2029 and replaces
// invalid UTF-8 with U+FFFD.
//
// Reading: decode() parses with a nesting limit; ObjectReader matches keys
// without regard to case (an exact match wins), treats null and missing keys as
// zero values, and fails on a value of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tolvo {

using Json = nlohmann::json;               // free key/value maps: sorted keys
using OrderedJson = nlohmann::ordered_json;  // records: field order

// Deepest nesting accepted from outside. Checked before anything parses,
// copies, walks or encodes the value, so that no recursion over network JSON
// can exhaust a thread's stack (service threads have room for it many times).
inline constexpr int json_max_depth = 500;

// The shortest text that reads back to the same double: plain decimal from
// 1e-6 up to (not including) 1e21, exponent form outside it without padding
// zeros ("1e-7", "1.5e+21"); negative zero keeps its sign ("-0").
std::string format_number(double value);

// Compact (indent < 0) or indented by `indent` spaces; no trailing newline.
// Fractional (double) numbers are written as format_number() writes them.
std::string encode(const Json& value, int indent = -1);
std::string encode(const OrderedJson& value, int indent = -1);

// Parses one JSON value (white space around it allowed). Fails on syntax
// errors, trailing data and nesting deeper than json_max_depth. Invalid UTF-8
// inside strings reads as U+FFFD.
Result<OrderedJson> decode(std::string_view text);
// Reads only the first complete value: whatever follows it is not looked at (a
// stream of values, a file with trailing bytes). Invalid UTF-8 inside strings
// reads as U+FFFD, as in decode(); an error names the position and kind of the
// fault but never the text at it (the input may hold secrets).
Result<OrderedJson> decode_first(std::string_view text);

// "string", "number", "bool", "array", "object" or "null": the kind of a
// value as decode errors name it.
std::string_view json_kind(const OrderedJson& value);
// The decode error of a value of the wrong kind: "json: cannot unmarshal
// <value> into Go struct field <field> of type <type>".
Failure json_type_error(std::string_view value, std::string_view field, std::string_view type);

// A whole answer that must be a list of `element` records: null reads as an
// empty list; another kind fails ("json: cannot unmarshal object into Go value
// of type []workflowFile"). Never nullptr.
Result<const OrderedJson*> array_of(const OrderedJson& value, std::string_view element);

// Validates `text` as one JSON value and writes it compact (white space between
// tokens removed, numbers and strings kept as written) with the escapes of
// encode() applied inside strings. Appends to `out`.
Result<void> compact_into(std::string& out, std::string_view text);

// Strict, case-insensitive reading of one JSON object.
class ObjectReader {
 public:
  // Fails unless `value` is an object or null ("json: cannot unmarshal array
  // into Go value of type wakeupEvent"); null reads as an object without
  // members. `value` must outlive the reader.
  static Result<ObjectReader> of(const OrderedJson& value, std::string_view what);

  // The member named `key`: exact match first, then case-insensitive; nullptr
  // when missing.
  const OrderedJson* find(std::string_view key) const;

  // Zero value when missing or null; a wrong type fails.
  Result<std::string> text(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // An RFC 3339 time; unset when missing, null or the zero time.
  Result<Timestamp> time(std::string_view key) const;
  // A list of `element` records: an empty list when missing or null. Never
  // nullptr.
  Result<const OrderedJson*> array(std::string_view key, std::string_view element) const;
  // A nested record named `type` (or a map, whose members() the caller walks):
  // missing or null read as an object without members.
  Result<ObjectReader> object(std::string_view key, std::string_view type) const;

  // The object's members by name (none for null), for records read as maps.
  const OrderedJson& members() const;

 private:
  explicit ObjectReader(const OrderedJson& object, std::string what)
      : object_(&object), what_(std::move(what)) {}
  const OrderedJson* object_;
  std::string what_;
};

// Reads several fields of one object in turn into their places; after the
// first failure the rest are skipped, and error() holds that failure.
class FieldReader {
 public:
  explicit FieldReader(const ObjectReader& object) : object_(object) {}

  void text(std::string_view key, std::string& out) { take(object_.text(key), out); }
  void integer(std::string_view key, std::int64_t& out) { take(object_.integer(key), out); }
  void boolean(std::string_view key, bool& out) { take(object_.boolean(key), out); }
  void time(std::string_view key, Timestamp& out) { take(object_.time(key), out); }

  const std::optional<Error>& error() const { return error_; }

 private:
  template <class T>
  void take(Result<T> result, T& out) {
    if (error_) return;
    if (result) {
      out = std::move(*result);
    } else {
      error_ = result.error();
    }
  }
  const ObjectReader& object_;
  std::optional<Error> error_;
};

}  // namespace tolvo
