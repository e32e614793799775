// A slot's wakeup listener stand-in on 127.0.0.1 that can misbehave: report
// another name on /healthz, refuse dispatches, or never answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

class FakeSlot {
 public:
  // `name` is what /healthz reports ({"slot": name, "status": "ok"}); an empty
  // name answers 200 with an empty body.
  explicit FakeSlot(std::string name);
  ~FakeSlot();

  std::string url() const;
  std::uint16_t port() const { return server_.port(); }

  // Behaviour, changeable at any time.
  void report_name(std::string name);
  void healthz_status(int status);
  void wakeup_answer(int status, std::string body);
  // Neither endpoint answers until release() (or destruction).
  void hang();
  void release();

  // Every /wakeup body received, in order.
  std::vector<std::string> messages() const;
  std::vector<Json> parsed_messages() const;
  int healthz_calls() const;

  // Work tracking: a "dispatch" for another (repo, issue) while one is held
  // counts as a violation; done() ends the held work (a follow-up for it that
  // arrives before the dispatcher hears of the end is not new work).
  void done();
  int violations() const;
  std::optional<std::pair<std::string, std::int64_t>> current() const;

 private:
  HttpResponse on_healthz(const HttpRequest& request);
  HttpResponse on_wakeup(const HttpRequest& request);
  void wait_while_hanging(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::string name_;
  int healthz_status_ = 200;
  int wakeup_status_ = 200;
  std::string wakeup_body_;
  bool hanging_ = false;
  std::vector<std::string> messages_;
  std::optional<std::pair<std::string, std::int64_t>> current_;
  std::optional<std::pair<std::string, std::int64_t>> finished_;
  // The work of the last dispatch, taken for new work or not: a dispatch of
  // finished work reads as a late follow-up, though it may be the same issue
  // handed out again.
  std::optional<std::pair<std::string, std::int64_t>> last_work_;
  int violations_ = 0;
  // Last: destroyed first, so that connection threads end before the state
  // they use.
  RecordingServer server_;
};

}  // namespace tolvo::fakes
