/*
 * Keeps a list of registrations that /register changes, and posts each event given to /event or
 * deliver() to the registrations it matches. Handlers run on the server's threads while a test
 * switches modes from its own, so the mode, the fixed answer and the list are guarded by mu_. A
 * held /register handler sleeps on released_, which behave() and stop() signal after changing the
 * state it checks. deliver() works from a copy of the list, so mu_ is not held while it posts.
 */
#include "fakes/relay.hpp"

#include <chrono>

#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "platform/http_client.hpp"

namespace tolvo::fakes {
namespace {

constexpr std::chrono::seconds delivery_time_limit{10};

// The tests for 0 and for an empty branch keep an unset field from matching: a registration for
// branch "main" with issue 0 must not match an event on branch "dev" whose issue is also 0. With
// both fields set, either one is enough.
bool matches(const agentRegistration& registration, const wakeupEvent& event) {
  if (registration.repo != event.repo) return false;
  if (registration.issue == 0 && registration.branch.empty()) return true;
  if (registration.issue != 0 && registration.issue == event.issue) return true;
  return !registration.branch.empty() && registration.branch == event.branch;
}

// http://127.0.0.1:<port><path>[?query] of a registered URL, whatever host it
// names.
Result<std::string> loopback_target(const std::string& registered) {
  auto parsed = boost::urls::parse_uri(registered);
  if (!parsed) return fail("bad registered URL " + registered);
  const auto& url = *parsed;
  std::string port(url.port());
  // The scheme only decides the default port, 443 for https and 80 otherwise; the post itself goes
  // over plain HTTP. Port 8700 with path /wakeup?a=1 keeps all of that and changes only the host.
  if (port.empty()) port = url.scheme() == "https" ? "443" : "80";
  std::string target = "http://127.0.0.1:" + port;
  std::string path(url.encoded_path());
  target += path.empty() ? "/" : path;
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  return target;
}

}  // namespace

FakeRelay::FakeRelay(LogFn log) : log_(std::move(log)) {
  server_.handle("/register", [this](const HttpRequest& r) { return handle_register(r); });
  server_.handle("/event", [this](const HttpRequest& r) { return handle_event(r); });
  server_.handle("/registrations", [this](const HttpRequest& r) { return handle_list(r); });
}

// A handler still waiting on released_ has to be let go before server_ is destroyed, which stop()
// does.
FakeRelay::~FakeRelay() { stop(); }

Result<void> FakeRelay::start(std::uint16_t port) { return server_.start(port); }

void FakeRelay::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a handler about to sleep cannot miss it. It is not set back, so later
    // holds end at once with 503.
    stopping_ = true;
  }
  released_.notify_all();
  // Called without mu_, because a woken handler needs that mutex to get out of its wait.
  server_.stop();
}

std::uint16_t FakeRelay::port() const { return server_.port(); }

std::string FakeRelay::base_url() const { return server_.url(); }

std::vector<agentRegistration> FakeRelay::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

void FakeRelay::respond_with(int status, std::string body) {
  std::lock_guard lock(mu_);
  mode_ = Mode::fixed;
  fixed_status_ = status;
  fixed_body_ = std::move(body);
}

void FakeRelay::hold_registrations() {
  std::lock_guard lock(mu_);
  mode_ = Mode::holding_posts;
}

void FakeRelay::hang() {
  std::lock_guard lock(mu_);
  mode_ = Mode::hanging;
}

void FakeRelay::behave() {
  {
    std::lock_guard lock(mu_);
    mode_ = Mode::normal;
  }
  released_.notify_all();
}

void FakeRelay::say(const std::string& line) const {
  if (log_) log_("relay: " + line);
}

HttpResponse FakeRelay::handle_register(const HttpRequest& request) {
  std::unique_lock lock(mu_);
  if (mode_ == Mode::hanging || (mode_ == Mode::holding_posts && request.method == "POST")) {
    const Mode held = mode_;
    // The wait gives up mu_, so other requests and the mode setters carry on. After a mode change
    // the request is not dropped: it goes on below under the new mode, which is how a held POST
    // still gets stored after behave().
    released_.wait(lock, [&] { return stopping_ || mode_ != held; });
    if (stopping_) return HttpResponse::text(503, "relay stopped");
  }
  // Comes before the checks of method and body, so even a malformed request gets the fixed answer
  // and the list stays untouched.
  if (mode_ == Mode::fixed) return HttpResponse{fixed_status_, {}, fixed_body_};
  if (request.method != "POST" && request.method != "DELETE") {
    return HttpResponse::text(405, "method not allowed");
  }
  auto registration = decode_agent_registration(request.body);
  if (!registration) return HttpResponse::text(400, registration.error().message());
  if (registration->repo.empty() || registration->url.empty()) {
    return HttpResponse::text(400, "repo and url are required");
  }
  const std::string shown = encode(to_json(*registration));
  // Serves both methods: it is the whole of a DELETE, and it keeps a repeated POST from adding a
  // second entry. The repeated entry moves to the end: A, B, then A again leaves B, A, and
  // deliveries follow that order.
  std::erase(registrations_, *registration);
  if (request.method == "DELETE") {
    // The log callback is the caller's code, so it runs without mu_ and may itself call
    // registrations().
    lock.unlock();
    say("deregistered " + shown);
    return HttpResponse{204, {}, ""};
  }
  registrations_.push_back(*registration);
  lock.unlock();
  say("registered " + shown);
  return HttpResponse{200, {}, ""};
}

HttpResponse FakeRelay::handle_event(const HttpRequest& request) {
  if (request.method != "POST") return HttpResponse::text(405, "method not allowed");
  // Only an event that does not decode gives 400. Failed deliveries still give 200, with the
  // failure in that entry's "error".
  auto deliveries = deliver(request.body);
  if (!deliveries) return HttpResponse::text(400, deliveries.error().message());
  Json summary = Json::array();
  for (const RelayDelivery& delivery : *deliveries) {
    summary.push_back(Json{{"url", delivery.registered_url},
                           {"sent_to", delivery.sent_to},
                           {"status", delivery.status},
                           {"error", delivery.error}});
  }
  return HttpResponse::json(200, encode(summary));
}

HttpResponse FakeRelay::handle_list(const HttpRequest& request) {
  if (request.method != "GET") return HttpResponse::text(405, "method not allowed");
  OrderedJson list = OrderedJson::array();
  for (const agentRegistration& registration : registrations()) {
    list.push_back(to_json(registration));
  }
  return HttpResponse::json(200, encode(list));
}

Result<std::vector<RelayDelivery>> FakeRelay::deliver(std::string_view event_json) {
  auto event = decode_wakeup_event(event_json);
  if (!event) return fail_wrap("decoding event", event.error());

  std::vector<agentRegistration> targets;
  for (const agentRegistration& registration : registrations()) {
    if (matches(registration, *event)) targets.push_back(registration);
  }

  const HttpClient client(delivery_time_limit);
  std::vector<RelayDelivery> deliveries;
  // One failure does not end the loop: if the first target refuses the connection and the second
  // answers, the result holds status 0 with an error, then the second's status.
  for (const agentRegistration& registration : targets) {
    RelayDelivery delivery{registration.url, "", 0, ""};
    auto target = loopback_target(registration.url);
    if (!target) {
      delivery.error = target.error().message();
    } else {
      delivery.sent_to = *target;
      ClientRequest post;
      post.method = "POST";
      post.url = *target;
      post.headers = {{"Content-Type", "application/json"}};
      // The text as received, not encoded again, so fields the decoder does not know reach the
      // receiver too.
      post.body = std::string(event_json);
      auto answer = client.send(post);
      // Any HTTP answer counts here, so a 500 is kept as status 500 with an empty error.
      if (answer) {
        delivery.status = answer->status;
      } else {
        delivery.error = answer.error().message();
      }
    }
    say("delivered " + std::string(event->event) + " to " + delivery.sent_to + ": " +
        (delivery.error.empty() ? std::to_string(delivery.status) : delivery.error));
    deliveries.push_back(std::move(delivery));
  }
  return deliveries;
}

}  // namespace tolvo::fakes
