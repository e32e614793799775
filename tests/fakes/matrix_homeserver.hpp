// A stand-in Matrix homeserver on 127.0.0.1: long-polling /sync with since
// tokens, /join, /account/whoami, invitations, timeline events, failure modes
// and a record of every request. Answers follow the shapes of the public
// client-server API (v3).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "fakes/recording_server.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

class MatrixHomeserver {
 public:
  // How /sync answers.
  enum class SyncMode {
    normal,
    error_status,  // the configured status and Matrix error body
    hang,          // holds the request until the server stops
    garbage,       // 200 with a body that is not JSON
  };

  explicit MatrixHomeserver(std::string user_id = "@bot:fake.test",
                            std::string access_token = "fake-access-token");
  ~MatrixHomeserver();
  MatrixHomeserver(const MatrixHomeserver&) = delete;
  MatrixHomeserver& operator=(const MatrixHomeserver&) = delete;

  // A room whose /join endpoint exists. Call before start(); add_invite()
  // before start() declares its room too. Joining any other room answers 404.
  void add_room(const std::string& room_id);

  // Another account: a request with its token acts as it (whoami, the sender
  // of what it sends). Call before start(). Invitations are for the first
  // account, whose /sync it is.
  void add_account(const std::string& user_id, const std::string& access_token);

  // Listens on 127.0.0.1 with a free port and serves on a thread of its own.
  Result<void> start();
  std::string url() const;  // "http://127.0.0.1:<port>"
  const std::string& user_id() const { return user_id_; }
  const std::string& access_token() const { return access_token_; }

  // Timeline and invitations. Each call is one position in the event stream
  // and wakes a waiting /sync. Returns the event ID.
  std::string add_message(const std::string& room_id, const std::string& sender,
                          const std::string& body, const std::string& msgtype = "m.text");
  std::string add_event(const std::string& room_id, const std::string& type,
                        const std::string& sender, OrderedJson content);
  void add_invite(const std::string& room_id, const std::string& inviter);

  // Failure modes.
  void set_sync_mode(SyncMode mode, int status = 500);
  void set_token_accepted(bool accepted);  // false: every call answers 401
  void fail_join(const std::string& room_id, int status = 403);
  // Sending to or reading from the room answers `status` with a Matrix error.
  void fail_room(const std::string& room_id, int status = 403);
  // The next successful /sync answers next_batch "".
  void empty_next_batch_once();
  // The longest a /sync is held when nothing happens (the client's timeout
  // parameter is honoured when shorter).
  void set_max_hold(std::chrono::milliseconds hold);

  // What was asked: everything, to one path, under a path prefix.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(std::string_view path) const { return server_.requests_to(path); }
  std::vector<RecordedRequest> requests_under(std::string_view prefix) const {
    return server_.requests_under(prefix);
  }
  std::set<std::string> joined_rooms() const;
  // Waits until at least `count` /sync requests have been answered; false when
  // `limit` passes first.
  bool wait_for_sync_answers(std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t sync_answers() const;
  // Waits until at least `count` /sync requests have arrived (a client that
  // sends its next sync has finished with the previous answer).
  bool wait_for_sync_requests(std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until a /sync asks for the position after every event added so far:
  // the client has processed them all.
  bool wait_until_caught_up(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Entry {
    std::string room_id;
    bool invite = false;
    OrderedJson event;  // timeline event, or the invitation's member event
  };

  HttpResponse handle_sync(const HttpRequest& request);
  HttpResponse handle_join(const HttpRequest& request);
  HttpResponse handle_whoami(const HttpRequest& request);
  // /rooms/{room}/messages (reading back) and /rooms/{room}/send/m.room.message/{txn}.
  HttpResponse handle_messages(const HttpRequest& request, const std::string& room_id);
  HttpResponse handle_send(const HttpRequest& request, const std::string& room_id);
  HttpResponse answer(const HttpRequest& request);
  std::optional<HttpResponse> check_auth(const HttpRequest& request) const;
  // The user whose token the request carries (after check_auth passed it).
  std::string caller(const HttpRequest& request) const;
  std::string sync_body(std::size_t from, bool initial, bool empty_batch) const;
  void push(Entry entry);

  const std::string user_id_;
  const std::string access_token_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::map<std::string, std::string, std::less<>> accounts_;  // user ID by "Bearer <token>", the first's too
  std::set<std::string> joined_;
  std::set<std::string> known_rooms_;
  bool started_ = false;
  std::map<std::string, int> join_failures_;
  std::map<std::string, int> room_failures_;
  SyncMode sync_mode_ = SyncMode::normal;
  int sync_status_ = 500;
  bool token_accepted_ = true;
  bool empty_next_batch_ = false;
  bool stopping_ = false;
  std::chrono::milliseconds max_hold_ = std::chrono::seconds(30);
  std::size_t next_event_id_ = 1;
  RecordingServer server_;  // last: its connection threads end before the state they use
};

}  // namespace tolvo::fakes
