/*
 * Puts a recorder in front of an HTTP server so that tests can see what a client sent. Handlers
 * pass through recorded(), which stores the request on arrival and its status once the handler has
 * returned; both steps signal changed_, on which wait_until() tests its condition again. Handlers
 * are registered first, then start() binds the port and serves on a thread that stop() joins.
 */
#include "fakes/recording_server.hpp"

#include "base/text.hpp"

namespace tolvo::fakes {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or invalid escape is copied unchanged: "%2" and "%zz" stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Decoding after the split keeps an escaped slash inside its segment: "/a%2Fb/c" gives "a/b" and
  // "c".
  for (const auto& raw : split(path, "/")) segments.push_back(percent_decode(raw));
  return segments;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == key) {
      // The first match wins. A key without '=' gives an empty string, an absent key nullopt.
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string RecordedRequest::header(std::string_view name) const {
  return header_value(headers, name).value_or("");
}

RecordingServer::~RecordingServer() { stop(); }

HttpHandler RecordingServer::recorded(HttpHandler handler) {
  return [this, handler = std::move(handler)](const HttpRequest& request) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = requests_.size();
      requests_.push_back(RecordedRequest{request});
    }
    changed_.notify_all();
    // Runs without mu_, so a long-held request does not block the others or the test's queries.
    HttpResponse response = handler(request);
    {
      std::lock_guard lock(mu_);
      // Found again by index because other connections may have grown the vector and moved its
      // elements.
      requests_[index].status = response.status;
    }
    changed_.notify_all();
    return response;
  };
}

void RecordingServer::handle(std::string path, HttpHandler handler) {
  server_.handle(std::move(path), recorded(std::move(handler)));
}

void RecordingServer::handle_prefix(std::string prefix, HttpHandler handler) {
  if (prefix == "/") catch_all_ = true;
  server_.handle_prefix(std::move(prefix), recorded(std::move(handler)));
}

Result<void> RecordingServer::start(std::uint16_t port) {
  if (auto listening = listen(port); !listening) return listening;
  serve();
  return ok();
}

Result<void> RecordingServer::listen(std::uint16_t port) {
  // Going through handle_prefix() records requests to unknown paths too, and sets catch_all_ so
  // that the fallback is added once. A test's own "/" handler takes its place.
  if (!catch_all_) handle_prefix("/", [](const HttpRequest&) { return HttpResponse::text(404, "404 page not found"); });
  return server_.listen("127.0.0.1", port);
}

void RecordingServer::serve() {
  serving_ = std::thread([this] { (void)server_.serve(); });
}

void RecordingServer::stop(std::chrono::milliseconds grace) {
  // Covers a server that never served and a repeated stop, such as the destructor's after an
  // explicit one.
  if (!serving_.joinable()) return;
  if (grace.count() > 0) (void)server_.shutdown(grace);
  // Must come before join(), which waits for serve() to return.
  server_.close();
  serving_.join();
}

std::string RecordingServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

RecordingServer::Requests RecordingServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordingServer::Requests RecordingServer::requests_to(std::string_view path) const {
  Requests found;
  for (auto& request : requests()) {
    if (request.path == path) found.push_back(std::move(request));
  }
  return found;
}

RecordingServer::Requests RecordingServer::requests_under(std::string_view prefix) const {
  Requests found;
  for (auto& request : requests()) {
    if (request.path.starts_with(prefix)) found.push_back(std::move(request));
  }
  return found;
}

bool RecordingServer::wait_until(const std::function<bool(const Requests&)>& done,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition runs with mu_ held, so it must use the list it is given; calling requests() from
  // it would deadlock.
  return changed_.wait_for(lock, limit, [&] { return done(requests_); });
}

}  // namespace tolvo::fakes
