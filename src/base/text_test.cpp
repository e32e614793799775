/*
 * Pins the text helpers with tables of input and expected output. The non-ASCII inputs are spelled
 * as bytes, which allows broken sequences next to valid characters that look alike or are
 * invisible.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(TextTest, QuoteMatchesPercentQ) {
  const struct {
    // std::string instead of a C string, because one input holds a NUL and has to be built with
    // its length, 7.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},                  // C1 control
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},           // no-break space
      {"\xe2\x80\xa8\xe2\x80\x8b", R"("\u2028\u200b")"},  // line separator, zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},     // language tag (format)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(TextTest, TrimRemovesUnicodeSpaceAtBothEnds) {
  // The last case is a blank followed by the first two bytes of U+3000. The blank goes, but the
  // cut-off sequence is not a space and stays.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9\xc2\x85", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
      {"x\xff ", "x\xff"},                 // an invalid byte stops trimming
      {" \xe3\x80", "\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << quote(c.in);
}

TEST(TextTest, PadRightCountsCodePoints) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // Five bytes but three code points, so two blanks are needed to reach 5. Counting bytes would
  // add none.
  EXPECT_EQ(pad_right("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
  EXPECT_EQ(pad_right("longer", 3), "longer");
  // One for the letter, one for the invalid byte and one for the three-byte character.
  EXPECT_EQ(char_count("a\xff\xe4\xb8\xad"), 3u);
}

TEST(TextTest, SplitAndJoin) {
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
}

TEST(TextTest, EqualFold) {
  EXPECT_TRUE(equal_fold("Issue", "ISSUE"));
  EXPECT_TRUE(equal_fold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(equal_fold("issue", "issues"));
  // Both stray bytes decode to the same replacement rune, so only the comparison of the raw bytes
  // tells them apart.
  EXPECT_FALSE(equal_fold("a\xff", "a\xfe"));
  // The two bytes of the accented capital must not change, as only ASCII is lowered here.
  EXPECT_EQ(to_lower_ascii("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
  EXPECT_EQ(to_upper("j\xc3\xb6rg-\xce\xb1\xff"), "J\xc3\x96RG-\xce\x91\xff");  // jörg-α, a stray byte kept
}

}  // namespace
}  // namespace tolvo
