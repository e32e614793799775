// A stand-in for the webhook relay, listening on 127.0.0.1 only.
//
// - POST /register adds a registration (an agentRegistration body), or keeps
//   an equal one in place, and answers 200.
// - DELETE /register removes the registration equal to the body and answers
//   204 (also when there was none).
// - POST /event takes a wakeupEvent and posts it, unchanged, to every matching
//   registration; deliver() does the same from code. A registration matches
//   when its repo is the event's and it is a wildcard (no issue, no branch), or
//   its issue equals the event's issue, or its branch equals the event's branch.
// - GET /registrations lists the registrations as a JSON array.
//
// Every request is recorded so that tests can check the exact bodies the
// program sends. respond_with() makes /register
// answer a given status and body and change nothing; hang() makes /register
// accept and never answer until behave() or stop().
//
// Deliveries go to 127.0.0.1 and nowhere else: the registered URL only gives
// the port and path, and its host is ignored. The dispatcher registers this
// machine's LAN address, which must never receive traffic from tests or the
// demo.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "fakes/recording_server.hpp"
#include "model/records.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

struct RelayDelivery {
  std::string registered_url;  // as registered
  std::string sent_to;         // the loopback URL actually used
  int status = 0;              // 0 when the post failed
  std::string error;           // transport or URL error, empty on an answer
};

class FakeRelay {
 public:
  // `log`, when given, receives one line per registration change and delivery.
  explicit FakeRelay(LogFn log = nullptr);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port) and serves on a thread.
  Result<void> start(std::uint16_t port = 0);
  // Releases hanging requests and closes the server at once. Idempotent.
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing slash

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(std::string_view path) const { return server_.requests_to(path); }
  std::vector<agentRegistration> registrations() const;

  // /register answers `status` with `body` (as given) and changes nothing:
  // 201 or 204 to test success, 300 and up to test failures.
  void respond_with(int status, std::string body);
  // /register accepts the request and never answers (until behave() or stop()).
  void hang();
  // A relay slow to store registrations: POSTs to /register wait until
  // behave() (or stop()) and then take effect; DELETEs answer at once.
  void hold_registrations();
  // Back to normal answers.
  void behave();

  // Posts the event to every matching registration, one after another, each
  // with a 10-second limit. Fails when the text is no wakeupEvent.
  Result<std::vector<RelayDelivery>> deliver(std::string_view event_json);

  // One line for help texts.
  static constexpr std::string_view note =
      "Delivers events only to 127.0.0.1, on the port and path of each registered URL.";

 private:
  enum class Mode { normal, fixed, hanging, holding_posts };

  HttpResponse handle_register(const HttpRequest& request);
  HttpResponse handle_event(const HttpRequest& request);
  HttpResponse handle_list(const HttpRequest& request);
  void say(const std::string& line) const;

  LogFn log_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  Mode mode_ = Mode::normal;
  int fixed_status_ = 500;
  std::string fixed_body_;
  bool stopping_ = false;
  std::vector<agentRegistration> registrations_;
  // Last: destroyed first, so that connection threads end before the state
  // they use.
  RecordingServer server_;
};

}  // namespace tolvo::fakes
