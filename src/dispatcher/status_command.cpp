/*
 * Implements the status command in three steps: fetch the JSON, render it, print it.
 * declare_dispatcher_status_command ties the flags to the command object and hands them to
 * run_dispatcher_status, which asks the loopback port and either encodes the answer again or
 * passes it to render_status. Rendering reads members through small helpers that turn a missing or
 * mistyped value into an empty string, zero or an empty array, so a partial answer still yields a
 * readable page. Rows of cells then go through fit and table for alignment. The time is read once
 * per round and passed down, so ages on one page share one clock reading.
 */
#include "dispatcher/status_command.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "config/flag_binding.hpp"
#include "dispatcher/commands.hpp"
#include "platform/http_client.hpp"

namespace tolvo {
namespace {

// render_status looks up many of these key names itself, so renaming a key means changing the
// lookups there as well as this text.
constexpr const char* status_long_text =
    "Asks the dispatcher running on this machine (GET /status) how it is and\n"
    "prints its version and uptime, whether the relay took its registration, when\n"
    "Forgejo and Matrix last answered, one row per slot (free or busy, whether its\n"
    "listener answers, the issue or chat room it works on and since when, the pull\n"
    "request it opened for that work, the request's words), the waiting requests\n"
    "in the order they will be taken, and the last requests it refused and why.\n"
    "--watch redraws every 2 seconds. Piped output is never cut.\n"
    "\n"
    "--json prints the answer as it is, one object whose keys stay stable:\n"
    "  version, started_at, uptime_seconds,\n"
    "  relay {registered, at, error}, forgejo {ok, at, error},\n"
    "  matrix {ok, at, error}   (a peer never contacted is left out),\n"
    "  own_accounts {known, at, error}   (left out when none is looked up),\n"
    "  slots [{name, url, state, reachable, unreachable_why, repo, issue, room, intent, since, pr}],\n"
    "  queue [{position, repo, issue, room, user, intent, queued_at,\n"
    "          waiting_seconds}],\n"
    "  refusals [{at, who, why}]   (newest first, at most 16).\n"
    "Times are RFC 3339; a key without a value (no issue, no pull request, an\n"
    "unknown time) is left out rather than given a zero.";

// Answers of a status call come from this machine; a dispatcher that does not
// answer within this time is as good as down.
constexpr std::chrono::seconds status_timeout{10};

// A member of another type reads like a missing one, so callers need a single test for empty. The
// object check comes first because an element of an array in the answer may be any JSON value.
std::string text_member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Zero stands alike for a missing member, a wrong type such as "5" or 1.5, and a real zero.
// Callers build on this: issue 0 and pr 0 are shown as having none.
std::int64_t integer_member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Control characters (a multi-line intent) become blanks so that a row stays
// one line.
std::string one_line(std::string_view text) {
  std::string out = to_valid_utf8(text);
  // Going byte by byte is enough because the bytes of a multi-byte UTF-8 character are 0x80 or
  // above. The cast matters where char is signed: without it those bytes would be negative,
  // compare below 0x20 and be blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// At most `width` code points; a cut text ends in an ellipsis.
std::string cut(std::string_view text, std::size_t width) {
  if (char_count(text) <= width) return std::string(text);
  if (width == 0) return "";
  std::string out;
  std::size_t pos = 0;
  // Copies width - 1 characters and leaves the last place for the ellipsis: "abcdefg" at width 5
  // keeps "abcd". Stepping by the decoded width keeps multi-byte characters whole.
  for (std::size_t n = 0; n + 1 < width && pos < text.size(); ++n) {
    DecodedRune rune = decode_rune(text, pos);
    out.append(text.substr(pos, rune.width));
    pos += rune.width;
  }
  return out + "\u2026";
}

std::string work_of(const std::string& repo, std::int64_t issue) {
  if (repo.empty()) return "";
  return issue == 0 ? repo : repo + "#" + std::to_string(issue);
}

// Columns separated by two blanks, each as wide as its widest cell; the last
// one is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // First pass: widths are counted in characters, not bytes, and the list grows to the longest
  // row, so rows may differ in length.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], char_count(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The gap is part of the padding: under the header "SLOT" a cell "a" is padded to 4 + 2 = 6.
      // Leaving the last cell bare avoids trailing blanks.
      line += i + 1 < row.size() ? pad_right(row[i], widths[i] + 2) : row[i];
    }
    out += line + "\n";
  }
  return out;
}

// The table, its last column cut so that lines keep to `width` (0: no limit).
std::string fit(std::vector<std::vector<std::string>> rows, std::size_t width) {
  // The first row sets the column count, so later rows must have at least as many cells, less the
  // last; shorter ones would be read out of range.
  if (width > 0 && !rows.empty()) {
    std::size_t used = 0;
    for (std::size_t c = 0; c + 1 < rows[0].size(); ++c) {
      std::size_t widest = 0;
      for (const auto& row : rows) widest = std::max(widest, char_count(row[c]));
      used += widest + 2;
    }
    // Comparing before subtracting keeps the unsigned difference from wrapping. With 50 columns
    // used, width 80 leaves 30 for the last column; width 55 gives the minimum of 8, so such lines
    // run past the width.
    const std::size_t room = width > used + 8 ? width - used : 8;
    for (auto& row : rows) row.back() = cut(row.back(), room);
  }
  return table(rows);
}

// Asks the terminal first, then the COLUMNS variable, then settles for 80. A reported width of 0
// counts as unknown, which also matters because fit takes 0 as no limit.
std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    // strtol gives 0 for text that does not start with a number, and the range check then drops
    // it.
    long n = std::strtol(columns, nullptr, 10);
    if (n > 0 && n < 10000) return static_cast<std::size_t>(n);
  }
  return 80;
}

// Three failures are told apart for the user: no answer at all, a status other than 200 (with the
// trimmed body as the reason), and a body that does not decode.
Result<OrderedJson> fetch(const HttpClient& client, const std::string& base, const char* path) {
  auto response = client.get(base + path);
  if (!response) {
    return fail_wrap("no dispatcher answers at " + base, response.error());
  }
  if (response->status != 200) {
    return fail("dispatcher returned HTTP " + std::to_string(response->status) + " for " + path +
                ": " + trim(response->body));
  }
  auto body = decode(response->body);
  if (!body) return fail_wrap(std::string("reading ") + path, body.error());
  return std::move(*body);
}

// Seconds as their two largest units; below zero (a clock that moved back) as 0s.
std::string format_seconds(std::int64_t total) {
  // Below an hour a single unit is shown and the rest is dropped, so 119 gives "1m". From an hour
  // on the smaller unit has two digits: 11100 is 3 hours and 300 seconds, hence "3h05m".
  if (total < 0) return "0s";
  char text[32];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(total));
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lldm", static_cast<long long>(total / 60));
  } else if (total < 86400) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(total / 3600),
                  static_cast<long long>(total % 3600 / 60));
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(total / 86400),
                  static_cast<long long>(total % 86400 / 3600));
  }
  return text;
}

}  // namespace

// "-" for a missing, zero or unreadable time.
static std::string age_since(const std::string& rfc3339, SysTime now) {
  // Two checks are needed: the text may fail to parse, and a parsed timestamp may still hold no
  // time.
  auto at = parse_rfc3339(rfc3339);
  return at && at->at ? format_age(*at->at, now) : "-";
}

std::string format_age(SysTime since, SysTime now) {
  // The cast drops fractions of a second, so an age of 59.9 seconds is still "59s".
  return format_seconds(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

namespace {

std::string contact_line(const OrderedJson& status, const char* key, const char* ok_key, SysTime now) {
  auto it = status.find(key);
  if (it == status.end() || !it->is_object()) return "never";
  // Anything but a literal true counts as failed. The contains test must come first, since
  // operator[] on a const object requires the key to exist.
  const bool ok = it->contains(ok_key) && (*it)[ok_key].is_boolean() && (*it)[ok_key].get<bool>();
  std::string line = (ok ? "ok " : "failed ") + age_since(text_member(*it, "at"), now) + " ago";
  if (std::string error = text_member(*it, "error"); !error.empty()) line += ": " + one_line(error);
  return line;
}

// The result refers into `status`, or to a shared empty array that is static so that the reference
// outlives the call. Callers must keep `status` alive while they use it.
const OrderedJson& member_array(const OrderedJson& status, const char* key) {
  static const OrderedJson empty = OrderedJson::array();
  auto it = status.find(key);
  return it != status.end() && it->is_array() ? *it : empty;
}

}  // namespace

std::string render_status(const OrderedJson& status, SysTime now, std::size_t width) {
  std::string out = "dispatcher " + text_member(status, "version") + ", up " +
                    format_seconds(integer_member(status, "uptime_seconds")) + "\n";
  out += "relay:   " + contact_line(status, "relay", "registered", now) + "\n";
  out += "forgejo: " + contact_line(status, "forgejo", "ok", now) + "\n";
  out += "matrix:  " + contact_line(status, "matrix", "ok", now) + "\n";
  // Shown only while requests are refused for it.
  if (auto own = status.find("own_accounts"); own != status.end() && own->is_object() &&
                                              own->contains("known") && (*own)["known"] == false) {
    // Reached when "known" is present and false; an answer without own_accounts prints no line
    // here.
    out += "own accounts: not known yet, /claude requests refused: " + one_line(text_member(*own, "error")) + "\n";
  }
  out += "\n";

  // The header is row 0, so it takes part in the column widths and gives fit its column count; the
  // rows pushed below need the same seven cells.
  std::vector<std::vector<std::string>> rows = {{"SLOT", "STATE", "REACHABLE", "WORK", "SINCE", "PR", "INTENT"}};
  for (const auto& slot : member_array(status, "slots")) {
    // The first name that exists wins: repo and issue ("a/b#7"), the repo alone, the chat room,
    // then "chat" for a busy slot and "-" for one that is not.
    std::string work = work_of(text_member(slot, "repo"), integer_member(slot, "issue"));
    if (work.empty()) work = one_line(text_member(slot, "room"));
    const std::string state = text_member(slot, "state");
    if (work.empty()) work = state == "busy" ? "chat" : "-";
    std::string reachable = text_member(slot, "reachable");
    const std::int64_t pr = integer_member(slot, "pr");
    std::string intent = one_line(text_member(slot, "intent"));
    rows.push_back({text_member(slot, "name"), state.empty() ? "?" : state, reachable.empty() ? "-" : reachable,
                    work, age_since(text_member(slot, "since"), now), pr ? "#" + std::to_string(pr) : "-",
                    intent.empty() ? "-" : intent});
  }
  out += fit(rows, width);

  // Why a slot takes no work, though it may show free.
  std::vector<std::vector<std::string>> unreachable = {{"SLOT", "WHY"}};
  for (const auto& slot : member_array(status, "slots")) {
    if (std::string why = one_line(text_member(slot, "unreachable_why")); !why.empty())
      unreachable.push_back({text_member(slot, "name"), why});
  }
  // One row is just the header, so the section appears from the second row on.
  if (unreachable.size() > 1) out += "\nNot taking work:\n" + fit(unreachable, width);

  const OrderedJson& queue = member_array(status, "queue");
  out += "\n";
  if (queue.empty()) {
    out += "Queue: empty\n";
  } else {
    out += "Queue: " + std::to_string(queue.size()) + " waiting\n";
    std::vector<std::vector<std::string>> waiting = {{"#", "FROM", "WAITING", "INTENT"}};
    for (const auto& entry : queue) {
      std::string from = work_of(text_member(entry, "repo"), integer_member(entry, "issue"));
      // Same order of choice as for the slots, but a queued request has work by definition, so the
      // last resort is "chat" and not "-".
      if (from.empty()) from = text_member(entry, "room");
      if (from.empty()) from = "chat";
      waiting.push_back({std::to_string(integer_member(entry, "position")), one_line(from),
                         age_since(text_member(entry, "queued_at"), now), one_line(text_member(entry, "intent"))});
    }
    out += fit(waiting, width);
  }

  const OrderedJson& refusals = member_array(status, "refusals");
  if (!refusals.empty()) {
    out += "\nRefused (newest first):\n";
    std::vector<std::vector<std::string>> refused = {{"AGO", "WHO", "WHY"}};
    for (const auto& refusal : refusals) {
      refused.push_back({age_since(text_member(refusal, "at"), now), one_line(text_member(refusal, "who")),
                         one_line(text_member(refusal, "why"))});
    }
    out += fit(refused, width);
  }
  return out;
}

Result<void> run_dispatcher_status(const DispatcherStatusFlags& flags, std::ostream& out) {
  const std::string base = "http://127.0.0.1:" + std::to_string(flags.dispatcher_port);
  const HttpClient client(status_timeout);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  for (;;) {
    // A failed fetch ends the command with that error, under --watch too.
    auto status = fetch(client, base, "/status");
    if (!status) return fail(status.error());
    if (flags.json) {
      out << encode(*status) << "\n";
    } else {
      // Both the time and the width are taken anew each round, so a watched page follows a resized
      // terminal.
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      // Piped output keeps every column whole.
      const std::size_t width = terminal ? terminal_width() : 0;
      // Moves the cursor home and clears the screen. Piped output is left free of these escape
      // codes.
      if (flags.watch && terminal) out << "\x1b[H\x1b[2J";
      out << render_status(*status, now, width);
    }
    // Must come before the sleep, or a buffered page could stay unseen while the loop waits.
    out.flush();
    if (!flags.watch) return ok();
    // Sets successive pages apart in a pipe. JSON output gets no blank line, and a terminal was
    // cleared instead.
    if (!flags.json && !terminal) out << "\n";
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

void declare_dispatcher_status_command(cli::Command& status) {
  status.long_text = status_long_text;
  status.args = cli::ArgRule::no_args();
  // The flags are handed to the command because the pointers registered below and the reference
  // captured by run are used after this function returns; a local object would be gone by then.
  auto& flags = status.own(std::make_unique<DispatcherStatusFlags>());
  status.flag_int("dispatcher-port", &flags.dispatcher_port, default_dispatcher_port,
                  "Local dispatcher port");
  config::bind(status, "dispatcher-port", config::Setting::dispatcher_port);
  status.flag_bool("json", &flags.json, false, "Print the status as one JSON object (see the long help)");
  status.flag_bool("watch", &flags.watch, false, "Redraw every 2 seconds until interrupted");
  status.run = [&flags](cli::Command& command, const std::vector<std::string>&) {
    return run_dispatcher_status(flags, command.out());
  };
}

}  // namespace tolvo
