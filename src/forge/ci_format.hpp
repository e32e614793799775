// The text of `ci logs`: run and task tables, durations and column cuts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "forge/ci_runs.hpp"

namespace tolvo {

// `text` when it has at most `limit` bytes; otherwise its first limit - 1
// bytes and "…". A cut inside a UTF-8 character moves back to its start.
std::string cut_bytes(std::string_view text, std::size_t limit);

// Updated minus created, rounded to whole seconds (halves away from zero):
// "1h05m09s", "4m07s", "42s"; "-" when either time is unset, they are equal,
// or the result is negative.
std::string run_duration(const Timestamp& created, const Timestamp& updated);

// INDEX STATUS DURATION REF EVENT TITLE, a rule of 100 "-", one row per run.
std::string format_runs(const std::vector<workflowRun>& runs);
// TASK_ID STATUS NAME, a rule of 60 "-", one row per task.
std::string format_task_list(const std::vector<ciTask>& tasks);

}  // namespace tolvo
