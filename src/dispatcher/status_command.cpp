#include "dispatcher/status_command.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.hpp"
#include "dispatcher/commands.hpp"
#include "platform/http_client.hpp"

namespace tolvo {
namespace {

constexpr const char* status_long_text =
    "Asks the dispatcher running on this machine for its slots and its queue and\n"
    "prints one row per slot (free or busy, the issue or chat room it works on, for\n"
    "how long, the pull request it opened), then the waiting requests in the order\n"
    "they will be taken, with how long each has waited. --json prints\n"
    "{\"slots\": ..., \"queue\": ...} as the dispatcher answers them, for scripts.";

// Answers of a status call come from this machine; a dispatcher that does not
// answer within this time is as good as down.
constexpr std::chrono::seconds status_timeout{10};

std::string text_member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t integer_member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Control characters (a multi-line intent) become blanks so that a row stays
// one line.
std::string one_line(std::string_view text) {
  std::string out = to_valid_utf8(text);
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
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], char_count(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += i + 1 < row.size() ? pad_right(row[i], widths[i] + 2) : row[i];
    }
    out += line + "\n";
  }
  return out;
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    long n = std::strtol(columns, nullptr, 10);
    if (n > 0 && n < 10000) return static_cast<std::size_t>(n);
  }
  return 80;
}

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

}  // namespace

// "-" for a missing, zero or unreadable time.
static std::string age_since(const std::string& rfc3339, SysTime now) {
  auto at = parse_rfc3339(rfc3339);
  return at && at->at ? format_age(*at->at, now) : "-";
}

std::string format_age(SysTime since, SysTime now) {
  using namespace std::chrono;
  const auto total = duration_cast<seconds>(now - since).count();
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

std::string render_status(const OrderedJson& slots, const OrderedJson& queue, SysTime now,
                          std::size_t width) {
  std::vector<std::pair<std::string, const OrderedJson*>> by_name;
  if (auto it = slots.find("slots"); slots.is_object() && it != slots.end() && it->is_object()) {
    for (const auto& [name, slot] : it->items()) by_name.emplace_back(name, &slot);
  }
  std::sort(by_name.begin(), by_name.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::vector<std::string>> rows = {{"SLOT", "STATE", "WORK", "FOR", "PR"}};
  for (const auto& [name, slot] : by_name) {
    const std::string status = text_member(*slot, "status");
    const bool busy = status == "busy";
    std::string work = "-", age = "-", pr = "-";
    if (busy) {
      work = work_of(text_member(*slot, "assigned_repo"), integer_member(*slot, "assigned_issue"));
      // Work that came from chat has its room instead; a dispatcher that did
      // not record the room leaves just "chat".
      if (work.empty()) work = one_line(text_member(*slot, "assigned_room"));
      if (work.empty()) work = "chat";
      age = age_since(text_member(*slot, "assigned_at"), now);
    }
    if (std::int64_t opened = integer_member(*slot, "opened_pr"); opened != 0) {
      pr = "#" + std::to_string(opened);
    }
    rows.push_back({name, status.empty() ? "?" : status, work, age, pr});
  }
  std::string out = table(rows);

  out += "\n";
  if (!queue.is_array() || queue.empty()) return out + "Queue: empty\n";
  out += "Queue: " + std::to_string(queue.size()) + " waiting\n";
  std::vector<std::vector<std::string>> waiting = {{"#", "FROM", "WAITING", "INTENT"}};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const OrderedJson& entry = queue[i];
    const OrderedJson empty = OrderedJson::object();
    const OrderedJson& evt = entry.is_object() && entry.contains("evt") ? entry["evt"] : empty;
    std::string from = work_of(text_member(evt, "repo"), integer_member(evt, "issue"));
    if (from.empty()) from = text_member(evt, "matrix_room_id");
    if (from.empty()) from = "chat";
    waiting.push_back({std::to_string(i + 1), one_line(from),
                       age_since(text_member(entry, "queued_at"), now),
                       one_line(text_member(entry, "intent"))});
  }
  // The intent takes what the other columns leave of the line.
  std::size_t used = 0;
  for (std::size_t c = 0; c + 1 < waiting[0].size(); ++c) {
    std::size_t widest = 0;
    for (const auto& row : waiting) widest = std::max(widest, char_count(row[c]));
    used += widest + 2;
  }
  const std::size_t room = width > used + 8 ? width - used : 8;
  for (auto& row : waiting) row.back() = cut(row.back(), room);
  return out + table(waiting);
}

Result<void> runDispatcherStatus(const DispatcherStatusFlags& flags, std::ostream& out) {
  const std::string base = "http://127.0.0.1:" + std::to_string(flags.dispatcher_port);
  const HttpClient client(status_timeout);
  auto slots = fetch(client, base, "/slots");
  if (!slots) return fail(slots.error());
  auto queue = fetch(client, base, "/queue");
  if (!queue) return fail(queue.error());
  if (queue->is_null()) *queue = OrderedJson::array();

  if (flags.json) {
    OrderedJson both = OrderedJson::object();
    both["slots"] = std::move(*slots);
    both["queue"] = std::move(*queue);
    out << encode(both) << "\n";
    return ok();
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  out << render_status(*slots, *queue, now, terminal_width());
  return ok();
}

void declare_dispatcher_status_command(cli::Command& status) {
  status.long_text = status_long_text;
  status.args = cli::ArgRule::no_args();
  auto& flags = status.own(std::make_unique<DispatcherStatusFlags>());
  status.flag_int("dispatcher-port", &flags.dispatcher_port, default_dispatcher_port,
                  "Local dispatcher port");
  status.flag_bool("json", &flags.json, false, "Print slots and queue as one JSON object");
  status.run = [&flags](cli::Command& command, const std::vector<std::string>&) {
    return runDispatcherStatus(flags, command.out());
  };
}

}  // namespace tolvo
