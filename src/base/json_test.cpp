/*
 * Pins down the text that JSON values are written as and the values and errors that JSON text
 * reads back to. Expected strings are compared byte for byte, and several error messages in full,
 * so a change of wording or layout shows up here. The typed reading tests first decode() a body
 * into a local, then build an ObjectReader on it; the reader keeps a pointer, so that local has to
 * stay alive while the reader is used. ASSERT_ ends a test where later steps would dereference a
 * failed result, while EXPECT_ lets the remaining cases run. The tests share no state and can run
 * in any order.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {
namespace {

TEST(JsonTest, EncodeEscapesHtmlAndLineSeparators) {
  OrderedJson record;
  record["z"] = "<b>&</b>";
  record["a"] = "line\xe2\x80\xa8para\xe2\x80\xa9";
  record["n"] = 12;
  EXPECT_EQ(encode(record),
            R"({"z":"\u003cb\u003e\u0026\u003c/b\u003e","a":"line\u2028para\u2029","n":12})");

  Json map;
  map["b"] = true;
  map["a"] = nullptr;
  EXPECT_EQ(encode(map), R"({"a":null,"b":true})");
  EXPECT_EQ(encode(map, 2), "{\n  \"a\": null,\n  \"b\": true\n}");
}

// Each number is written as the shortest text that reads back to the same
// double: plain decimal in [1e-6, 1e21), exponent form without padding zeros
// outside it.
TEST(JsonTest, FormatNumberWritesShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  };
  // Two rows look odd but are exact. 9007199254740993 is 2^53 + 1, which no double holds, so the
  // literal itself already rounds to ...992. 12345678901234567890 needs only 17 digits to read
  // back, so zeros fill the remaining places up to the point.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    const std::string text = format_number(c.value);
    EXPECT_EQ(text, c.text) << c.text;
    // Zero and negative zero compare equal, so reading "-0" back would say nothing about the sign;
    // the text comparison above is what checks it.
    if (text != "-0") {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << c.text;
    }
  }
}

// The digits of a number's text without sign, point, exponent or the zeros
// that only place them: "-0.00120e+5" and "1.2" both give "12".
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    // Zeros are dropped only while no other digit has been seen: "-0.00120" first gives "120", and
    // the loop below then strips the trailing zero to leave "12". Zeros between other digits stay.
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// Against the standard library's shortest form: the same digits, and the text
// reads back to the value. Powers of two are where rounding to the nearest
// digits alone goes wrong (the doubles below one lie closer than those
// above), so every one of them is checked, with their neighbours, beside
// random bit patterns.
TEST(JsonTest, FormatNumberHasTheDigitsOfTheShortestRoundTrip) {
  std::vector<double> values;
  // 2^-1074 is the smallest positive double and 2^1023 the largest power of two, so the loop
  // covers subnormal and normal numbers alike. The lower neighbour of 2^-1074 is 0, which the
  // checking loop skips.
  for (int power = -1074; power <= 1023; ++power) {
    const double two = std::ldexp(1.0, power);
    values.insert(values.end(), {two, std::nextafter(two, 0.0), std::nextafter(two, HUGE_VAL)});
  }
  // The fixed seed makes a failing value turn up again on the next run.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    // The mask clears the sign bit; the negative form of each value is checked separately below.
    // Patterns for infinity and NaN are dropped, as they have no digits to compare.
    const double value = std::bit_cast<double>(random() & 0x7fffffffffffffffULL);  // not negative
    if (std::isfinite(value)) values.push_back(value);
    // Random bit patterns mostly have extreme exponents, so quotients from 0 up to 999999 add
    // numbers of everyday size, many of them with long fractions.
    values.push_back(static_cast<double>(random() % 1000000) / static_cast<double>(1 + random() % 1000));
  }
  int wrong = 0;
  for (double value : values) {
    // Zero has no significant digits to compare; the table test above covers it with both signs.
    if (value == 0) continue;
    char expected[64];
    // Without a precision argument to_chars writes the shortest form that reads back. It adds no
    // terminating NUL, so end.ptr has to bound each view of the buffer.
    const auto end = std::to_chars(expected, expected + sizeof expected, value, std::chars_format::scientific);
    const std::string text = format_number(value);
    const std::string negative = format_number(-value);
    // Digits are compared rather than whole texts because the layouts differ: 1e20 is "1e+20" here
    // but "100000000000000000000" from format_number(), and both reduce to "1".
    const bool same = significant_digits(text) == significant_digits(std::string_view(expected, end.ptr)) &&
                      std::strtod(text.c_str(), nullptr) == value && negative == "-" + text;
    // Every mismatch is counted but only the first five are printed, so a broken formatter doesn't
    // flood the log with thousands of lines.
    if (!same && ++wrong <= 5) {
      ADD_FAILURE() << std::hexfloat << value << ": " << text << ", shortest " << std::string_view(expected, end.ptr);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(JsonTest, EncodeWritesFractionalNumbersShortest) {
  Json map;
  map["big"] = 1e20;
  map["small"] = 1e-7;
  map["int"] = 7;
  map["list"] = Json::array({-0.0, 2.5, Json::object({{"x", 1e21}})});
  // A string that looks like a number with a padded exponent: number formatting must leave "1e-07"
  // alone here, while the real 1e-7 beside it is written without the padding.
  map["s"] = "<1e-07>";
  EXPECT_EQ(encode(map),
            R"({"big":100000000000000000000,"int":7,"list":[-0,2.5,{"x":1e+21}],"s":"\u003c1e-07\u003e","small":1e-7})");
  // Indented writing keeps the same layout as for any other value.
  EXPECT_EQ(encode(Json::object({{"a", Json::array({0.5})}, {"b", Json::object()}}), 2),
            "{\n  \"a\": [\n    0.5\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(encode(Json::object({{"a", Json::array({5})}, {"b", Json::object()}}), 2),
            "{\n  \"a\": [\n    5\n  ],\n  \"b\": {}\n}");
}

TEST(JsonTest, EncodeReplacesInvalidUtf8AndEscapesControls) {
  // The literal is split because a hex escape takes in every hex digit after it: "\xffb" would be
  // read as one escape that is too large for a char.
  EXPECT_EQ(encode(Json("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(encode(Json(std::string("\"\\\n\x01", 4))), R"("\"\\\n\u0001")");
}

TEST(JsonTest, DecodeRoundTripsEncode) {
  const std::string text =
      R"({"event":"issue_comment","issue":12,"comment":"<a href=\"x\">&amp;</a>","list":[1,-2,3.5,null,false],"nested":{"k":"\u2028"}})";
  auto value = decode(text);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ((*value)["comment"], "<a href=\"x\">&amp;</a>");
  EXPECT_EQ((*value)["nested"]["k"], "\xe2\x80\xa8");
  auto again = decode(encode(*value));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *value);
  EXPECT_EQ(value->begin().key(), "event");  // field order kept
}

TEST(JsonTest, DecodeRejectsMalformedInput) {
  for (const std::string text : {"", "{", "{\"a\":1,}", "[1] x", "nul", "{\"a\" 1}", "'a'",
                                 "\xff", "[1,2"}) {
    EXPECT_FALSE(decode(text)) << text;
  }
  EXPECT_TRUE(decode(" \n 7 \t"));
  // A NUL byte is not an end of input.
  EXPECT_FALSE(decode(std::string("\"a\"\0garbage", 11)));
  // The explicit length keeps the NUL in the string. Without it the string would end at "[1" and
  // fail merely as an unclosed array.
  EXPECT_FALSE(decode(std::string("[1\0]", 4)));
}

TEST(JsonTest, DecodeReadsInvalidUtf8InStringsAsReplacement) {
  // Both functions have the same signature, which lets one list hold them and one body check them.
  for (auto read : {decode, decode_first}) {
    auto value = read("{\"title\":\"a\xff\"}");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ((*value)["title"], "a\xef\xbf\xbd");
  }
}

TEST(JsonTest, DecodeFirstIgnoresWhatFollows) {
  auto value = decode_first(R"({"a":1} trailing {)");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ((*value)["a"], 1);
  auto scalar = decode_first("null\n{");
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(scalar->is_null());
  // Ignoring what follows doesn't excuse a missing or cut-off first value.
  EXPECT_FALSE(decode_first(""));
  EXPECT_FALSE(decode_first("{\"a\":"));
}

TEST(JsonTest, DeepNestingFailsWithoutCrashing) {
  const std::string deep(1000000, '[');
  auto value = decode(deep);
  ASSERT_FALSE(value);
  // The input also lacks its closing brackets, so the message is checked to show that the depth
  // limit caused the failure.
  EXPECT_NE(value.error().message().find("max depth"), std::string::npos);
  std::string out;
  EXPECT_FALSE(compact_into(out, deep));
  // Here the brackets are balanced, so depth is the only reason left to fail.
  EXPECT_FALSE(decode_first(deep + std::string(1000000, ']')));

  // Brackets inside strings do not count, and the limit itself is allowed.
  const std::string ok_depth =
      std::string(json_max_depth, '[') + "\"[[[{\\\"\"" + std::string(json_max_depth, ']');
  // The text is 500 arrays deep around a string holding four opening brackets and an escaped
  // quote. Counting those brackets would give 504, and ending the string at the escaped quote
  // would misread the rest.
  EXPECT_TRUE(decode(ok_depth));
  // One more array makes 501 levels, the first depth refused.
  EXPECT_FALSE(decode("[" + ok_depth + "]"));
}

TEST(JsonTest, CompactKeepsTokensAndEscapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"{\n  \"a\" : [ 1 , 2.50 ,\t1e3 ],\r\n  \"b\": \"x y\\n\\u00e9\"\n}",
       R"({"a":[1,2.50,1e3],"b":"x y\n\u00e9"})"},
      {R"(  "<&>"  )", R"("\u003c\u0026\u003e")"},
      {"[\"\xe2\x80\xa8\", \"\\\" [ { \"]", R"(["\u2028","\" [ { "])"},
      {"true", "true"},
      {"\"bad\xff\"", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // The existing text must survive, since compact_into() appends rather than overwrites.
    std::string out = "prefix:";
    auto done = compact_into(out, c.in);
    ASSERT_TRUE(done) << c.in << ": " << done.error().message();
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(JsonTest, CompactRejectsInvalidInputAndLeavesOutputAlone) {
  // "[1 2]" shows why stripping white space isn't enough: without validation it would become the
  // valid but different "[12]".
  for (const std::string text : {"", "{\"a\":}", "[1 2]", "{} {}", "\"open", "\xff"}) {
    std::string out = "kept";
    EXPECT_FALSE(compact_into(out, text)) << text;
    // A failure found midway must not leave part of the value behind in the caller's string.
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  // The four bytes are an empty JSON string, a NUL and a stray quote, so the text goes on after a
  // complete value and must fail.
  EXPECT_FALSE(compact_into(out, std::string("\"\"\0\"", 4)));
  EXPECT_EQ(out, "");
}

TEST(JsonTest, ObjectReaderMatchesKeysWithoutCase) {
  // "Repo" stands before "repo", so a search that took the first match without regard to case
  // would return "a".
  auto value = decode(R"({"ISSUE":7,"Slot":"tolvo-slot-1","slot_x":null,"Repo":"a","repo":"b","dead":true})");
  ASSERT_TRUE(value);
  auto reader = ObjectReader::of(*value, "wakeupEvent");
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->integer("issue"), 7);
  EXPECT_EQ(*reader->text("slot"), "tolvo-slot-1");
  EXPECT_EQ(*reader->text("repo"), "b");   // exact match wins
  EXPECT_EQ(*reader->text("slot_x"), "");  // null is the zero value
  EXPECT_EQ(*reader->text("missing"), "");
  EXPECT_EQ(*reader->integer("missing"), 0);
  EXPECT_TRUE(*reader->boolean("DEAD"));
  EXPECT_FALSE(*reader->boolean("missing"));
}

TEST(JsonTest, ObjectReaderTypeErrors) {
  // `kind` picks the reader method to call and `want` is a part of the message it must give.
  // Integers are judged by how they are written: 5.0 and 1e2 fail although their values are whole.
  // 9223372036854775808 is 2^63, one more than the largest int64.
  const struct {
    std::string body, key, kind, want;
  } cases[] = {
      {R"({"issue":"12"})", "issue", "int",
       "json: cannot unmarshal string into Go struct field wakeupEvent.issue of type int"},
      {R"({"issue":5.5})", "issue", "int",
       "json: cannot unmarshal number 5.5 into Go struct field wakeupEvent.issue of type int"},
      {R"({"issue":5.0})", "issue", "int", "number 5.0"},
      {R"({"issue":1e2})", "issue", "int", "number"},
      {R"({"issue":9223372036854775808})", "issue", "int", "number 9223372036854775808"},
      {R"({"issue":true})", "issue", "int", "cannot unmarshal bool"},
      {R"({"repo":12})", "repo", "string",
       "json: cannot unmarshal number into Go struct field wakeupEvent.repo of type string"},
      {R"({"repo":["a"]})", "repo", "string", "cannot unmarshal array"},
      {R"({"dead":"true"})", "dead", "bool", "cannot unmarshal string"},
      {R"({"dead":1})", "dead", "bool", "cannot unmarshal number"},
      {R"({"at":true})", "at", "time",
       "json: cannot unmarshal bool into Go struct field wakeupEvent.at of type time.Time"},
      {R"({"at":"soon"})", "at", "time", "parsing time \"soon\" as RFC 3339: invalid format"},
      {R"({"list":true})", "list", "array",
       "json: cannot unmarshal bool into Go struct field wakeupEvent.list of type []item"},
      {R"({"list":{}})", "list", "array", "cannot unmarshal object"},
      {R"({"nested":true})", "nested", "object",
       "json: cannot unmarshal bool into Go struct field wakeupEvent.nested of type nestedRecord"},
      {R"({"nested":[]})", "nested", "object", "cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    auto value = decode(c.body);
    ASSERT_TRUE(value);
    auto reader = ObjectReader::of(*value, "wakeupEvent");
    ASSERT_TRUE(reader);
    // Generic because each reader method returns a different Result type. An unexpected success
    // gives an empty string, so the search for `want` fails too instead of asking a good result
    // for its error.
    const auto message = [&](const auto& r) {
      EXPECT_FALSE(r) << c.body;
      return r ? std::string() : r.error().message();
    };
    std::string got;
    if (c.kind == "int") {
      got = message(reader->integer(c.key));
    } else if (c.kind == "string") {
      got = message(reader->text(c.key));
    } else if (c.kind == "bool") {
      got = message(reader->boolean(c.key));
    } else if (c.kind == "time") {
      got = message(reader->time(c.key));
    } else if (c.kind == "array") {
      got = message(reader->array(c.key, "item"));
    } else {
      got = message(reader->object(c.key, "nestedRecord"));
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // -2^63 is the lowest int64 and must still be accepted, though its digits without the sign would
  // not fit.
  auto edge = decode(R"({"issue":-9223372036854775808})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(*ObjectReader::of(*edge, "e")->integer("issue"), INT64_MIN);
}

TEST(JsonTest, ObjectReaderNestedMembersReadMissingAndNullAsEmpty) {
  auto value = decode(R"({"List":[1,2],"none":null,"Head":{"Ref":"main"},"at":"2026-12-15T10:00:00+01:00",
                          "zero":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(value);
  auto reader = ObjectReader::of(*value, "prResponse");
  ASSERT_TRUE(reader);
  // Two dereferences: the first opens the Result, the second follows the pointer to the list
  // inside it.
  EXPECT_EQ((*reader->array("list", "int"))->size(), 2u);
  for (const char* key : {"none", "missing"}) {
    EXPECT_TRUE((*reader->array(key, "int"))->empty()) << key;
    EXPECT_TRUE(reader->object(key, "prHead")->members().empty()) << key;
    EXPECT_TRUE(reader->time(key)->is_zero()) << key;
  }
  EXPECT_EQ(*reader->object("head", "prHead")->text("ref"), "main");
  // 10:00 at offset +01:00 is 09:00 UTC, so equality holds only if the offset is subtracted.
  EXPECT_EQ(*reader->time("at"), *parse_rfc3339("2026-12-15T09:00:00Z"));
  EXPECT_TRUE(reader->time("zero")->is_zero());

  auto list = array_of(OrderedJson(), "item");
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)->empty());
  auto wrong = array_of(OrderedJson(true), "item");
  ASSERT_FALSE(wrong);
  // A whole answer has no field to name, so the message says "Go value" where field errors say "Go
  // struct field".
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal bool into Go value of type []item");
}

TEST(JsonTest, FieldReaderStopsAtTheFirstFailure) {
  auto value = decode(R"({"a":"x","b":true,"c":"y"})");
  ASSERT_TRUE(value);
  auto reader = ObjectReader::of(*value, "abc");
  ASSERT_TRUE(reader);
  // `c` starts with a marker because the body holds a valid "c": only skipping the read leaves the
  // marker in place.
  std::string a, c = "untouched";
  std::int64_t b = 0;
  // FieldReader keeps a reference to the ObjectReader, which must therefore outlive it.
  FieldReader read(*reader);
  read.text("a", a);
  read.integer("b", b);
  read.text("c", c);
  ASSERT_TRUE(read.error());
  EXPECT_EQ(read.error()->message(), "json: cannot unmarshal bool into Go struct field abc.b of type int");
  // Fields read before the failure keep their new values; nothing is rolled back, so a caller has
  // to check error() before using any of them.
  EXPECT_EQ(a, "x");
  EXPECT_EQ(c, "untouched");
}

TEST(JsonTest, ObjectReaderNeedsObjectOrNull) {
  auto array = decode("[1]");
  ASSERT_TRUE(array);
  auto reader = ObjectReader::of(*array, "wakeupEvent");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message(), "json: cannot unmarshal array into Go value of type wakeupEvent");

  auto null = decode("null");
  ASSERT_TRUE(null);
  auto empty = ObjectReader::of(*null, "wakeupEvent");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->text("repo"), "");
}

}  // namespace
}  // namespace tolvo
