/*
 * Turns workflow runs and their tasks into plain text tables. format_runs pads fixed-width
 * columns, shortens the ref and title with cut_bytes and gets its duration column from
 * run_duration by way of workflowRun::duration; format_task_list lays out tasks in the same manner
 * without cutting.
 */
#include "forge/ci_format.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/text.hpp"

namespace tolvo {
namespace {

constexpr std::string_view ellipsis = "\u2026";

// True for the bytes 10xxxxxx, which in UTF-8 follow a lead byte.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// The limit counts bytes and treats the ellipsis as one, though it takes three, so a cut result
// may be up to limit + 2 bytes long. A limit of 0 means no cut.
std::string cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit || limit == 0) return std::string(text);
  std::size_t cut = limit - 1;
  // Back to the lead byte of a character the cut would split; bytes that are
  // not UTF-8 are cut where they fall.
  std::size_t start = cut;
  while (start > 0 && cut - start < 3 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  // "abcéfg" with limit 5 first cuts at byte 4, the second byte of "é"; stepping back finds its
  // lead byte at 3, so the result is "abc" and the ellipsis.
  if (start != cut && static_cast<unsigned char>(text[start]) >= 0xC0 &&
      decode_rune(text, start).valid) {
    cut = start;
  }
  return std::string(text.substr(0, cut)) + std::string(ellipsis);
}

std::string run_duration(const Timestamp& created, const Timestamp& updated) {
  // Equal times are shown as unknown, not as "0s".
  if (created.is_zero() || updated.is_zero() || *created.at == *updated.at) return "-";
  using std::chrono::nanoseconds;
  constexpr std::int64_t second = 1'000'000'000;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The difference saturates at the ends of the 64-bit nanosecond range.
  __int128 diff = static_cast<__int128>(updated.at->time_since_epoch().count()) -
                  static_cast<__int128>(created.at->time_since_epoch().count());
  // The subtraction is done in 128 bits because two 64-bit times far apart can differ by more than
  // 64 bits hold.
  if (diff > max) diff = max;
  if (diff < min) diff = min;
  // Halves away from zero.
  __int128 seconds = diff >= 0 ? (diff + second / 2) / second : -((-diff + second / 2) / second);
  // The top of the range is 9223372036.85 seconds, which rounds to 9223372037 and no longer fits,
  // so 9223372036 is used.
  if (seconds * second > max) seconds = max / second;  // rounding past the top stays at the top
  // Tested after rounding: an update 0.4 seconds before creation gives "0s", one 0.5 seconds
  // before gives "-".
  if (seconds < 0) return "-";
  const auto total = static_cast<long long>(seconds);
  // 3725 seconds split into 1, 2 and 5, printed as "1h02m05s".
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char text[64];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", h, m, s);
  } else if (m > 0) {
    std::snprintf(text, sizeof text, "%lldm%02llds", m, s);
  } else {
    std::snprintf(text, sizeof text, "%llds", s);
  }
  return text;
}

std::string workflowRun::duration() const { return run_duration(Created, Updated); }

std::string format_runs(const std::vector<workflowRun>& runs) {
  // The header and the runs share this lambda, so a changed column width applies to both.
  const auto row = [](std::string_view index, std::string_view status, std::string_view duration,
                      std::string_view ref, std::string_view event, std::string_view title) {
    return pad_right(index, 6) + " " + pad_right(status, 12) + " " + pad_right(duration, 9) + " " +
           pad_right(ref, 14) + " " + pad_right(event, 10) + " " + std::string(title) + "\n";
  };
  std::string text = row("INDEX", "STATUS", "DURATION", "REF", "EVENT", "TITLE");
  text += std::string(100, '-') + "\n";
  for (const auto& run : runs) {
    text += row(std::to_string(run.IndexInRepo), run.Status, run.duration(), cut_bytes(run.PrettyRef, 14),
                run.Event, cut_bytes(run.Title, 40));
  }
  return text;
}

std::string format_task_list(const std::vector<ciTask>& tasks) {
  std::string text = pad_right("TASK_ID", 8) + " " + pad_right("STATUS", 12) + " NAME\n";
  text += std::string(60, '-') + "\n";
  for (const auto& task : tasks) {
    // The name comes last and is neither padded nor cut, so its length cannot shift another
    // column.
    text += pad_right(std::to_string(task.ID), 8) + " " + pad_right(task.Status, 12) + " " + task.Name + "\n";
  }
  return text;
}

}  // namespace tolvo
