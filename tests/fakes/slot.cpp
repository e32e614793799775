/*
 * Answers /healthz and /wakeup as the test has set them and follows the work that dispatches hand
 * out. Both handlers wait out a hang before they read the settings, so a change made meanwhile
 * applies to held requests too. An accepted dispatch becomes the current work until done() moves
 * it to finished_; all of this state is guarded by mu_.
 */
#include "fakes/slot.hpp"

namespace tolvo::fakes {

FakeSlot::FakeSlot(std::string name) : name_(std::move(name)) {
  server_.handle("/healthz", [this](const HttpRequest& r) { return on_healthz(r); });
  server_.handle("/wakeup", [this](const HttpRequest& r) { return on_wakeup(r); });
  // A constructor cannot return the error, and without a listener no test could use the slot.
  if (auto started = server_.start(); !started) std::abort();
}

FakeSlot::~FakeSlot() {
  // A handler waiting in a hang would otherwise not end when the server stops.
  release();
  server_.stop();
}

std::string FakeSlot::url() const { return server_.url(); }

void FakeSlot::report_name(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

void FakeSlot::healthz_status(int status) {
  std::lock_guard lock(mu_);
  healthz_status_ = status;
}

void FakeSlot::wakeup_answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  wakeup_status_ = status;
  wakeup_body_ = std::move(body);
}

void FakeSlot::hang() {
  std::lock_guard lock(mu_);
  hanging_ = true;
}

void FakeSlot::release() {
  {
    std::lock_guard lock(mu_);
    hanging_ = false;
  }
  released_.notify_all();
}

std::vector<std::string> FakeSlot::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<Json> FakeSlot::parsed_messages() const {
  std::vector<Json> out;
  // With exceptions off, a body that is not JSON becomes a discarded value, so indexes still line
  // up with messages().
  for (const auto& message : messages()) out.push_back(Json::parse(message, nullptr, false));
  return out;
}

int FakeSlot::healthz_calls() const { return static_cast<int>(server_.requests_to("/healthz").size()); }

void FakeSlot::done() {
  std::lock_guard lock(mu_);
  // With nothing held, the last dispatch counts as finished. After A, then B as a violation, a
  // first done() finishes A and a second one B.
  finished_ = current_ ? current_ : last_work_;
  current_.reset();
}

int FakeSlot::violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

std::optional<std::pair<std::string, std::int64_t>> FakeSlot::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void FakeSlot::wait_while_hanging(std::unique_lock<std::mutex>& lock) {
  released_.wait(lock, [this] { return !hanging_; });
}

HttpResponse FakeSlot::on_healthz(const HttpRequest&) {
  std::unique_lock lock(mu_);
  wait_while_hanging(lock);
  if (healthz_status_ != 200) return HttpResponse::text(healthz_status_, "unhealthy");
  if (name_.empty()) return HttpResponse{200, {}, ""};
  return HttpResponse::json(200, Json{{"slot", name_}, {"status", "ok"}}.dump());
}

HttpResponse FakeSlot::on_wakeup(const HttpRequest& request) {
  std::unique_lock lock(mu_);
  wait_while_hanging(lock);
  // A refused message is neither kept in messages_ nor counted as work.
  if (wakeup_status_ >= 300) return HttpResponse{wakeup_status_, {}, wakeup_body_};
  messages_.push_back(request.body);
  const Json message = Json::parse(request.body, nullptr, false);
  // The types are checked first because get() throws on a wrong one. Other messages are kept and
  // answered 200 without touching the work.
  if (message.is_object() && message.contains("event") && message["event"] == "dispatch" &&
      message.contains("repo") && message["repo"].is_string() && message.contains("issue") &&
      message["issue"].is_number_integer()) {
    std::pair<std::string, std::int64_t> work{message["repo"].get<std::string>(),
                                              message["issue"].get<std::int64_t>()};
    last_work_ = work;
    if (current_) {
      // The held work stays: with A held, two dispatches of B give two violations and A is still
      // current.
      if (*current_ != work) ++violations_;
    } else if (work != finished_) {  // a late follow-up of finished work is no new work
      current_ = std::move(work);
    }
  }
  return HttpResponse{200, {}, ""};
}

}  // namespace tolvo::fakes
