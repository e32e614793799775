#include "agent/listener.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "model/wakeup_routes.hpp"
#include "platform/files.hpp"

namespace tolvo {
namespace {

HttpResponse method_not_allowed() { return HttpResponse::text(405, "method not allowed"); }

// The text value of `key` when `body` is a JSON object whose `key` is a string
// (or missing or null: empty); nullopt when the body cannot be read so. Only
// the one key is read: other keys may hold anything.
std::optional<std::string> text_key(const std::optional<OrderedJson>& object, std::string_view key) {
  if (!object) return std::nullopt;
  auto reader = ObjectReader::of(*object, "wakeupEvent");
  if (!reader) return std::nullopt;
  auto value = reader->text(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Events only the dispatcher sends, in any spelling.
bool dispatcher_word(std::string_view event) {
  return equal_fold(event, "dispatch") || equal_fold(event, "stop") || equal_fold(event, "broadcast");
}

std::optional<OrderedJson> decode_object(std::string_view body) {
  auto value = decode(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

Listener::Listener(std::string slot, std::set<std::string> filter, int out_fd,
                   std::size_t pending_limit)
    : slot_(std::move(slot)),
      filter_(std::move(filter)),
      out_fd_(out_fd),
      pending_limit_(pending_limit),
      commit_(std::make_shared<const RoundCommit>([this] { commit_lines(); })) {}

void Listener::install(HttpServer& server, std::string secret, std::shared_ptr<const CallerPolicy> callers) {
  // The dispatcher reaches its local listeners at the plain path. The
  // machine's other accounts may post events there too, but are taken as
  // strangers at the secret path are. Without a policy (a server without a
  // gate) every caller is believed. /wakeup and /healthz never wait: they run
  // on the server's event loop.
  server.handle("/wakeup",
                [this, callers](const HttpRequest& r) {
                  const bool trusted = !callers || callers->is_operator(r);
                  if (!trusted) {
                    if (auto refused = two_event_keys_refusal(r)) return std::move(*refused);
                  }
                  return handle_wakeup(r, trusted);
                },
                RouteOptions{.body_limit = listener_body_limit, .callers = Callers::this_machine, .quick = true,
                             .commit = commit_});
  if (!secret.empty()) {
    add_secret_wakeup_route(server, std::move(secret),
                            RouteOptions{.body_limit = listener_body_limit, .quick = true, .commit = commit_},
                            std::move(callers),
                            [this](const HttpRequest& r, bool trusted) { return handle_wakeup(r, trusted); });
  }
  const RouteOptions small{.body_limit = listener_small_body_limit, .quick = true};
  // The queue holds dispatch messages with their tokens: the operator only.
  const RouteOptions own{.body_limit = listener_small_body_limit, .callers = Callers::the_operator};
  server.handle("/pending", [this](const HttpRequest& r) { return handle_pending(r); }, own);
  server.handle("/healthz", [this](const HttpRequest& r) { return handle_healthz(r); }, small);
}

void Listener::set_room_sink(std::function<void(const std::string&)> add_room) {
  add_room_ = std::move(add_room);
}

void Listener::enqueue_chat_event(std::string body) {
  {
    std::lock_guard lock(mu_);
    pending_bytes_ += body.size();
    pending_.push_back(body);
  }
  (void)write_line(body);
}

std::vector<std::string> Listener::take_pending() {
  std::vector<std::string> taken;
  std::lock_guard lock(mu_);
  taken.swap(pending_);
  pending_bytes_ = 0;
  return taken;
}

HttpResponse Listener::handle_wakeup(const HttpRequest& request, bool trusted_caller) {
  if (request.method != "POST") return method_not_allowed();
  if (request.body_truncated) return HttpResponse::text(413, "request body too large");
  // The body is decoded at most once, and only when something reads it.
  std::optional<OrderedJson> object;
  if (!filter_.empty() || add_room_ || !trusted_caller) object = decode_object(request.body);
  const std::optional<std::string> event = text_key(object, "event");
  if (!trusted_caller) {
    // The agent obeys what it reads: from anyone but the operator only whole
    // JSON objects (no text of a line of its own), and no word only the
    // dispatcher says.
    if (!object || !object->is_object()) return HttpResponse::text(400, "invalid JSON");
    if (dispatcher_word(event.value_or(""))) {
      return HttpResponse::text(403, "forbidden: " + quote(*event) +
                                         " events are accepted only from the service's own account or a "
                                         "trusted network");
    }
  }
  // Only the dispatcher's messages are delivered once per id.
  const std::string id = trusted_caller ? dispatch_id_of(request.body) : std::string();
  if (id.empty()) {
    std::lock_guard lock(mu_);
    if (pending_bytes_ + request.body.size() > pending_limit_)
      return HttpResponse::text(503, "pending queue full");
    pending_bytes_ += request.body.size();
    pending_.push_back(request.body);
  }

  bool write = filter_.empty();
  if (!write) write = filter_.contains(event.value_or(""));
  if (!id.empty()) {
    HttpResponse answer = deliver_once(id, request, write);
    if (answer.status != 200) return answer;
  } else if (write) {
    queue_line(request.body);  // written before the answer goes out
  }

  // A room joins the bridge only by the dispatcher's word.
  if (add_room_ && trusted_caller && event == "dispatch") {
    if (auto room = text_key(object, "matrix_room_id"); room && !room->empty()) add_room_(*room);
  }
  return HttpResponse{};
}

HttpResponse Listener::deliver_once(const std::string& id, const HttpRequest& request, bool write) {
  std::lock_guard delivery(delivery_mu_);
  if (delivered_.contains(id)) return HttpResponse{};
  if (write && !write_line(request.body))
    return HttpResponse::text(503, "event not written; send it again later");
  {
    std::lock_guard lock(mu_);
    pending_.push_back(request.body);
  }
  delivered_.add(id);
  return HttpResponse{};
}

void Listener::remember_deliveries(const std::string& log_path) {
  std::lock_guard delivery(delivery_mu_);
  delivered_.remember_from_log(log_path);
}

HttpResponse Listener::handle_pending(const HttpRequest& request) {
  if (request.method != "GET") return method_not_allowed();
  return HttpResponse::json(200, encode_pending(take_pending()));
}

HttpResponse Listener::handle_healthz(const HttpRequest&) {
  if (slot_.empty()) return HttpResponse{};
  OrderedJson health = OrderedJson::object();
  health["slot"] = slot_;
  health["status"] = "ok";
  return HttpResponse::json(200, encode(health));
}

namespace {

// An event as one line of JSON: compact when it is JSON, else a JSON string of
// its text (line breaks escaped, invalid UTF-8 replaced). /pending gives the
// events so too.
void append_event(std::string& out, std::string_view body) {
  const std::size_t mark = out.size();
  if (compact_into(out, body)) return;
  out.resize(mark);
  out += encode(Json(std::string(body)));
}

// One event, one line: the agent reads the log a line at a time, so no body
// may begin a line of its own.
void append_line(std::string& lines, std::string_view body) {
  lines.reserve(lines.size() + body.size() + 8);
  lines += "WAKEUP ";
  append_event(lines, body);
  lines += '\n';
}

}  // namespace

void Listener::queue_line(std::string_view body) const {
  std::lock_guard lock(write_mu_);
  append_line(queued_, body);
}

bool Listener::write_line(std::string_view body) const {
  std::lock_guard lock(write_mu_);
  append_line(queued_, body);
  return write_queued();
}

void Listener::commit_lines() const {
  std::lock_guard lock(write_mu_);
  if (!queued_.empty()) (void)write_queued();
}

bool Listener::write_queued() const {
  // Taken in any case; a large round's buffer goes back to the allocator.
  const auto taken = [this] {
    if (queued_.capacity() > (std::size_t{1} << 20)) {
      std::string().swap(queued_);
    } else {
      queued_.clear();
    }
  };
  const std::string_view lines = queued_;
  // One write for the lines, under one lock, so lines never interleave;
  // lines the output could not take whole are cut off again, so that a full
  // disk never leaves half a line for the next one to glue onto.
  ssize_t n;
  do {
    n = ::write(out_fd_, lines.data(), lines.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(lines.size())) {
    taken();
    write_failing_ = false;
    return true;
  }
  const int error_number = n < 0 ? errno : ENOSPC;
  std::string what;
  // Where the lines began is found only now, so that whole lines cost one
  // system call: after a partial write the offset (also in append mode) is
  // just past the bytes written.
  struct stat info {};
  const bool regular = ::fstat(out_fd_, &info) == 0 && S_ISREG(info.st_mode);
  if (regular) {
    const off_t end = n > 0 ? ::lseek(out_fd_, 0, SEEK_CUR) : -1;
    if (n > 0 && (end < n || ::ftruncate(out_fd_, end - n) != 0 || ::lseek(out_fd_, end - n, SEEK_SET) < 0))
      what = "; cutting back the partial line failed: " + errno_text(errno);
  } else if (n > 0) {
    // A pipe or terminal cannot be cut back: finish the line instead.
    write_all(out_fd_, lines.substr(static_cast<std::size_t>(n)));
  }
  taken();
  if (write_failing_) return false;  // logged once per streak of failures
  write_failing_ = true;
  log_plain("wakeup: event line not written: " + errno_text(error_number) + what);
  return false;
}

std::string encode_pending(std::vector<std::string> events) {
  // Freed bodies go back to the allocator, not to the system, until trimmed:
  // trim every few megabytes so the queue and the answer never both stay
  // resident in full.
  constexpr std::size_t trim_every = 8u << 20;
  std::size_t total = 2;
  for (const auto& event : events) total += event.size() + 1;
  std::string out;
  out.reserve(total);
  out += '[';
  std::size_t freed = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    append_event(out, events[i]);
    freed += events[i].capacity();
    std::string().swap(events[i]);
    if (freed >= trim_every) {
      ::malloc_trim(0);
      freed = 0;
    }
  }
  out += ']';
  return out;
}

std::set<std::string> parse_event_filter(std::string_view events) {
  std::set<std::string> filter;
  if (events.empty()) return filter;
  for (const auto& item : split(events, ",")) {
    std::string word = trim(item);
    if (!word.empty()) filter.insert(std::move(word));
  }
  return filter;
}

}  // namespace tolvo
