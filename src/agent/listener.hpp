// The slot's inbox: POST /wakeup queues each body and writes it as a WAKEUP
// line, GET /pending hands the queue over and empties it, /healthz names the
// slot.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/delivered_ids.hpp"
#include "platform/caller_policy.hpp"
#include "platform/http_server.hpp"

namespace tolvo {

// POST /wakeup takes bodies up to this size (forge payloads can be large);
// a longer one is refused with 413 and not queued. The other routes read at
// most listener_small_body_limit bytes of a body they do not use.
inline constexpr std::size_t listener_body_limit = 16u << 20;
inline constexpr std::size_t listener_small_body_limit = 65536;
// Bytes of events the pending queue holds at most by default; past them
// /wakeup answers 503 and queues nothing, and the sender tries again later.
inline constexpr std::size_t listener_pending_limit = std::size_t{64} << 20;

class Listener {
 public:
  // `filter`: event words that get a WAKEUP line (empty: all). `out_fd`: where
  // the lines go (the process's standard output in production).
  // `pending_limit`: bytes of events the pending queue holds at most.
  Listener(std::string slot, std::set<std::string> filter, int out_fd,
           std::size_t pending_limit = listener_pending_limit);

  // Adds the /wakeup, /pending and /healthz routes; /wakeup answers this
  // machine and trusted networks, /pending the operator. With a `secret`,
  // also /wakeup/<secret> for any caller (the relay). At both doors
  // `callers` tells who speaks for the operator: the others' dispatch, stop
  // and broadcast events are refused. Without `callers` the plain door
  // believes every caller and the secret door none.
  void install(HttpServer& server, std::string secret = {},
               std::shared_ptr<const CallerPolicy> callers = nullptr);

  // Called with the non-empty matrix_room_id of each dispatch from a trusted
  // caller. Set before serving starts and not changed afterwards: handlers
  // read it without a lock.
  void set_room_sink(std::function<void(const std::string& room_id)> add_room);

  // Queues an event from the chat bridge and writes its line; the filter does
  // not apply to chat events, nor the queue's limit (there is no one to try
  // again).
  void enqueue_chat_event(std::string body);

  // Takes every queued body, oldest first, leaving the queue empty.
  std::vector<std::string> take_pending();

  const std::string& slot() const { return slot_; }

  // Remembers the dispatch ids an earlier run wrote to `log_path`, so that a
  // dispatch sent again after a restart is not written twice.
  void remember_deliveries(const std::string& log_path);

 private:
  HttpResponse handle_wakeup(const HttpRequest& request, bool trusted_caller);
  HttpResponse handle_pending(const HttpRequest& request);
  HttpResponse handle_healthz(const HttpRequest& request);
  // Writes the line now, after any lines of the round: false when the output
  // did not take all of them whole.
  bool write_line(std::string_view body) const;
  // Adds the line to the round's lines, which commit_lines() writes in one
  // go before the round's answers go out: one system call for many events.
  void queue_line(std::string_view body) const;
  void commit_lines() const;
  // With write_mu_: writes the queued lines; false when not all were taken.
  bool write_queued() const;
  // A dispatch carries an id: it is written once, and answered 200 only once
  // its line is written whole.
  HttpResponse deliver_once(const std::string& id, const HttpRequest& request, bool write);

  const std::string slot_;
  const std::set<std::string> filter_;
  const int out_fd_;
  const std::size_t pending_limit_;
  std::function<void(const std::string&)> add_room_;

  mutable std::mutex write_mu_;        // one write at a time on out_fd_; guards what follows
  mutable std::string queued_;          // whole lines not yet written
  mutable bool write_failing_ = false;  // the last write failed
  const std::shared_ptr<const RoundCommit> commit_;

  std::mutex mu_;                     // guards pending_ and pending_bytes_
  std::vector<std::string> pending_;  // bodies as received, oldest first
  std::size_t pending_bytes_ = 0;

  std::mutex delivery_mu_;  // one dispatch at a time; guards delivered_
  DeliveredIds delivered_;
};

// The /pending body without its newline: a JSON array of the events, each made
// compact with the output escapes. A body that is not valid JSON (an empty one
// included) becomes a JSON string holding its text, so it is neither lost nor
// able to spoil the array. Takes the events over and frees each one once it is
// written, so that a long queue does not sit in memory twice.
std::string encode_pending(std::vector<std::string> events);

// The event filter from --events: items split at ",", trimmed, empty ones
// dropped.
std::set<std::string> parse_event_filter(std::string_view events);

}  // namespace tolvo
