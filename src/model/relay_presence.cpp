#include "model/relay_presence.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "model/records.hpp"
#include "model/wakeup_secret.hpp"
#include "platform/files.hpp"
#include "platform/service_thread.hpp"

namespace tolvo {
namespace {

std::string seconds_text(std::chrono::milliseconds wait) {
  const auto tenths = (wait.count() + 50) / 100;
  if (tenths % 10 == 0) return std::to_string(tenths / 10) + "s";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

}  // namespace

// Shared with the registering thread, which may outlive the presence while a
// relay call it cannot cut short is under way.
struct RelayPresence::State {
  explicit State(Options o) : options(std::move(o)) {}

  const Options options;
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  bool withdrawn = false;
  bool attempted = false;  // the first attempt has its outcome
  bool registering = false;  // a POST is under way
  bool registered = false;   // the relay confirmed a POST
  bool remembered = false;   // the registration is kept for the next run

  // Logs unless stopping; the lock is held, so nothing is said once a stop
  // has been seen (the log's owner may be gone by then).
  void say(const std::string& line) {
    if (!stopping && options.log) options.log(mask_secret(line, options.secret));
  }

  // The registration an earlier run left at the relay, when it differs from
  // this run's.
  std::optional<RelayRegistration> left_behind() const {
    if (options.last_registration_file.empty()) return std::nullopt;
    auto text = read_file(options.last_registration_file);
    if (!text) return std::nullopt;
    auto earlier = decode_agent_registration(*text);
    if (!earlier || *earlier == options.registration.registration) return std::nullopt;
    return RelayRegistration{options.registration.relay, std::move(*earlier)};
  }

  // Keeps what the relay took, for the next run.
  void remember_registration() {
    if (options.last_registration_file.empty() || remembered) return;
    remembered = bool(write_file_atomic(options.last_registration_file,
                                        encode(to_json(options.registration.registration)), 0600));
  }

  void run() {
    // Removed before the first registration: the plain URL of an earlier
    // version, or else what an earlier run registered and never removed.
    std::optional<RelayRegistration> retire = options.retire;
    std::string retired_text = options.texts.retired, retire_failed_text = options.texts.retire_failed;
    if (!retire) {
      retire = left_behind();
      retired_text = options.texts.stale_removed;
      retire_failed_text = options.texts.stale_remove_failed;
    }
    bool retire_pending = retire.has_value();
    std::chrono::milliseconds retry = options.first_retry;
    std::unique_lock lock(mu);
    while (!stopping) {
      std::chrono::milliseconds wait = options.refresh_period;
      // Asked again before each attempt until the relay has answered it: a
      // failure is said only once the relay answers the registration, so
      // that a relay that is down costs one line per attempt.
      std::optional<Result<void>> retired;
      if (retire_pending) {
        lock.unlock();
        retired = retire->call("DELETE");
        lock.lock();
        if (stopping) return;
        if (*retired) {
          say(retired_text);
          retire_pending = false;
        }
      }
      registering = true;
      lock.unlock();
      Result<void> posted = options.registration.call("POST");
      lock.lock();
      registering = false;
      const bool first_success = posted && !registered;
      if (posted) registered = true;
      if (posted && !retire_pending) remember_registration();
      attempted = true;
      changed.notify_all();
      if (stopping) return;
      if (options.on_answer) {
        options.on_answer(bool(posted), posted ? std::string() : mask_secret(posted.error().message(), options.secret));
      }
      if (posted && retire_pending && retired) {
        say(retire_failed_text + retired->error().message());
        retire_pending = false;
      }
      if (first_success) {
        say(options.texts.registered);
      } else if (posted) {
        say(options.texts.refreshed);
      } else if (registered) {
        say(options.texts.refresh_failed + posted.error().message());
      } else {
        wait = retry;
        say(options.texts.register_failed + posted.error().message() + " (retrying in " +
            seconds_text(retry) + ")");
        retry = std::min(retry * 2, options.longest_retry);
      }
      changed.wait_for(lock, wait, [this] { return stopping; });
    }
  }
};

RelayPresence::RelayPresence(Options options) : state_(std::make_shared<State>(std::move(options))) {}

RelayPresence::~RelayPresence() { stop(); }

void RelayPresence::start() {
  std::shared_ptr<State> state = state_;
  start_service_thread([state] { state->run(); });
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, state_->options.answer_wait,
                           [&] { return state_->attempted || state_->stopping; });
}

void RelayPresence::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

bool RelayPresence::stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopping;
}

void RelayPresence::withdraw() {
  bool remove = false;
  bool late = false;
  {
    std::unique_lock lock(state_->mu);
    if (state_->withdrawn) return;
    state_->withdrawn = true;
    state_->stopping = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, state_->options.answer_wait, [&] { return !state_->registering; });
    // Still in flight: the relay may store it after all.
    remove = state_->registered || state_->registering;
    late = state_->registering;
  }
  if (!remove) return;
  const Options& options = state_->options;
  Result<void> removed = options.registration.call("DELETE");
  if (late) {
    // A registration the relay answers after the removal would stay: remove
    // it again once it is answered, within the stop's time.
    std::unique_lock lock(state_->mu);
    if (state_->changed.wait_for(lock, options.late_answer_wait, [&] { return !state_->registering; })) {
      lock.unlock();
      removed = options.registration.call("DELETE");
    }
  }
  if (!options.log) return;
  if (!removed) {
    options.log(mask_secret(options.texts.deregister_failed + removed.error().message(), options.secret));
  } else if (!options.texts.deregistered.empty()) {
    options.log(mask_secret(options.texts.deregistered, options.secret));
  }
}

RelayPresence::Options relay_presence_options(std::string relay, agentRegistration registration,
                                              const DeliveryUrl& delivery, RelayTexts texts, LogFn log) {
  RelayPresence::Options options;
  if (delivery.retire) {
    agentRegistration plain = registration;
    plain.url = *delivery.retire;
    options.retire = RelayRegistration{relay, std::move(plain)};
  }
  registration.url = delivery.url;
  options.registration = {std::move(relay), std::move(registration)};
  options.secret = delivery.secret;
  options.last_registration_file = delivery.last_registration_file;
  options.texts = std::move(texts);
  options.log = std::move(log);
  return options;
}

}  // namespace tolvo
