#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/scan_integer.hpp"

namespace tolvo {
namespace {

struct ScanCase {
  std::string input;
  std::optional<std::int64_t> expected;
};

constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

const ScanCase scan_cases[] = {
        // Plain numbers, signs and leading white space (Unicode spaces too).
        ScanCase{"180", 180}, ScanCase{"+7", 7}, ScanCase{"-4", -4}, ScanCase{"0", 0},
        ScanCase{" \t\n42", 42}, ScanCase{"\u00a0\u300042", 42},
        // Base prefixes; a bare leading 0 means octal.
        ScanCase{"0x10", 16}, ScanCase{"0X1f", 31}, ScanCase{"010", 8}, ScanCase{"0o17", 15},
        ScanCase{"0O17", 15}, ScanCase{"0b101", 5}, ScanCase{"-0x10", -16},
        // The number ends at the first character that is no digit of its base.
        ScanCase{"180abc", 180}, ScanCase{"1e3", 1}, ScanCase{"0x1g", 1}, ScanCase{"08", 0},
        ScanCase{"12 34", 12},
        // Underscores only between digits (or after a base prefix).
        ScanCase{"1_000", 1000}, ScanCase{"0x_ff", 255}, ScanCase{"0_10", 8},
        ScanCase{"_1", std::nullopt}, ScanCase{"1__0", std::nullopt}, ScanCase{"1_", std::nullopt},
        ScanCase{"0_", std::nullopt},
        // Nothing to read.
        ScanCase{"", std::nullopt}, ScanCase{"   ", std::nullopt}, ScanCase{"abc", std::nullopt},
        ScanCase{"- 4", std::nullopt}, ScanCase{"+", std::nullopt}, ScanCase{"0x", std::nullopt},
        ScanCase{"0b2", std::nullopt}, ScanCase{"0o8", std::nullopt},
        // 64-bit range.
        ScanCase{"9223372036854775807", int64_max},
        ScanCase{"9223372036854775808", std::nullopt},
        ScanCase{"-9223372036854775808", int64_min},
        ScanCase{"0xffffffffffffffffff", std::nullopt},
};

TEST(ScanInteger, ReadsLikeAFormattedScan) {
  for (const auto& c : scan_cases) {
    EXPECT_EQ(scan_integer(c.input), c.expected) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace tolvo
