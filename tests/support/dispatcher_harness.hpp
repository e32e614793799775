// Test harness: a Dispatcher served on a loopback port, fake slots, a fake
// Forgejo and a log capture. Used by the dispatcher's *_test.cpp files only.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "dispatcher/dispatcher.hpp"
#include "fakes/forgejo.hpp"
#include "fakes/slot.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvo::test_support {

inline std::string slot_name(int n) { return "tolvo-slot-" + std::to_string(n); }

struct HarnessOptions {
  int slots = 2;
  std::vector<std::string> slot_tokens;  // by position; empty or missing: none
  bool persist = true;
  std::string matrix_bot_token;
  std::vector<std::string> repos = {"o/r", "o/other", "x/y"};
  std::int64_t max_issue = 64;
  std::chrono::milliseconds slot_timeout{5000};
  // Unreachable slots are asked again only in tests that set this.
  DispatcherConfig::ProbeTimes probe{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
  bool start = true;  // construct the dispatcher and serve it
  // The permission check of /claude comments against the stand-in Forgejo,
  // where `writers` have write permission on every repository in `repos`
  // and everyone else is unknown (404). Off: any commenter may trigger.
  bool check_permissions = true;
  std::vector<std::string> writers = {"alice"};
  std::chrono::milliseconds permission_timeout{10000};
  // Events are confirmed with the stand-in Forgejo, which holds the comments
  // that comment() writes. Off: events are believed as sent.
  bool confirm = true;
  std::string repo;  // the one repository served; empty: any
  // The program's accounts known by name; the accounts of the dispatcher's
  // and the slots' tokens are asked of the stand-in Forgejo at start.
  OwnAccountNames own_accounts;
  // Logins of tokens at the stand-in Forgejo (others belong to "tolvo-bot").
  std::map<std::string, std::string> token_logins;
  // Senders whose chat requests /wakeup takes.
  std::vector<std::string> matrix_allow = {":example.invalid"};
};

inline const std::string forgejo_token = "default-secret-token";

class Harness {
 public:
  explicit Harness(HarnessOptions options = {})
      : options_(std::move(options)), forgejo(options_.repos, options_.max_issue) {
    for (const auto& repo : options_.repos)
      for (const auto& user : options_.writers)
        forgejo.set_permission(repo, user, fakes::PermissionAnswer::level("write"));
    for (const auto& [token, login] : options_.token_logins) forgejo.set_account(token, login);
    if (scratch.path().empty()) std::abort();  // never a state file at the root
    state_path = dir + "/state.json";
    for (int i = 1; i <= options_.slots; ++i)
      fakes.push_back(std::make_unique<fakes::FakeSlot>(slot_name(i)));
    if (options_.start) start();
  }

  ~Harness() { stop(); }

  std::vector<SlotConfig> slot_configs() const {
    std::vector<SlotConfig> out;
    for (std::size_t i = 0; i < fakes.size(); ++i) {
      SlotConfig slot{slot_name(static_cast<int>(i) + 1), fakes[i]->url(), ""};
      if (i < options_.slot_tokens.size()) slot.Token = options_.slot_tokens[i];
      out.push_back(slot);
    }
    return out;
  }

  DispatcherConfig config() {
    DispatcherConfig config;
    config.self_url = "http://127.0.0.1:18081";
    config.matrix_bot_token = options_.matrix_bot_token;
    config.slots = slot_configs();
    config.commenter = std::make_shared<HTTPCommenter>(
        forgejo.url(), forgejo_token,
        std::make_shared<const HttpClient>(std::chrono::milliseconds(10000)));
    if (options_.check_permissions) {
      config.permissions = std::make_shared<CommenterPermissions>(
          forgejo.url(), forgejo_token, std::make_shared<const HttpClient>(options_.permission_timeout));
    }
    if (options_.confirm) {
      config.confirmation = std::make_shared<EventConfirmation>(
          forgejo.url(), forgejo_token, std::make_shared<const HttpClient>(options_.permission_timeout));
    }
    config.repo = options_.repo;
    own = own_accounts();
    config.own_accounts = own;
    auto allowed = MatrixAllowList::parse(options_.matrix_allow);
    if (!allowed) std::abort();
    config.matrix_allowed = std::make_shared<const MatrixAllowList>(std::move(*allowed));
    config.state_file = options_.persist ? state_path : "";
    config.log = logs.fn();
    config.slot_timeout = options_.slot_timeout;
    config.probe = options_.probe;
    return config;
  }

  // As `dispatcher run` makes them; start() asks the forge once, before the
  // first event.
  std::shared_ptr<OwnAccounts> own_accounts() {
    auto client = std::make_shared<const HttpClient>(options_.permission_timeout);
    std::vector<OwnAccounts::Lookup> lookups;
    std::vector<std::string> tokens = {forgejo_token};
    for (const auto& token : options_.slot_tokens)
      if (!token.empty()) tokens.push_back(token);
    for (const auto& token : tokens) {
      lookups.push_back({OwnAccounts::Kind::forge_login, "a token",
                         [url = forgejo.url(), token, client] {
                           return get_own_login(ForgeReader{url, token, client.get()});
                         }});
    }
    return std::make_shared<OwnAccounts>(options_.own_accounts, std::move(lookups));
  }

  // Constructs and serves; `before_serve` runs between construction and serving
  // (load, a start-up drain).
  void start(const std::function<void(Dispatcher&)>& before_serve = {}) {
    dispatcher = NewDispatcher(config());
    own->on_round = [&health = dispatcher->health()](bool known, const std::string& why) {
      health.own_accounts(known, why);
    };
    own->resolve();
    if (before_serve) before_serve(*dispatcher);
    server = std::make_unique<HttpServer>();
    dispatcher->Router(*server);
    if (!server->listen("127.0.0.1", 0)) std::abort();
    thread = std::thread([this] { (void)server->serve(); });
  }

  void stop() {
    if (server) {
      server->close();
      thread.join();
      server.reset();
    }
    if (dispatcher) {
      dispatcher->wait_idle();
      dispatcher.reset();
    }
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }

  ClientResponse send(std::string method, std::string_view path, std::string body = "") {
    ClientRequest request;
    request.method = std::move(method);
    request.url = url(path);
    request.body = std::move(body);
    if (!request.body.empty()) request.headers = {{"Content-Type", "application/json"}};
    auto response = client.send(request);
    if (!response) return ClientResponse{-1, response.error().message(), {}, {}};
    return *response;
  }

  ClientResponse wakeup(const Json& event) { return send("POST", "/wakeup", event.dump()); }

  static Json comment_event(const std::string& repo, std::int64_t issue, const std::string& text,
                            const std::string& user = "alice") {
    return Json{{"event", "issue_comment"}, {"repo", repo}, {"issue", issue},
                {"title", "Issue " + std::to_string(issue)}, {"user", user}, {"comment", text}};
  }

  // `user` writes the comment at the stand-in Forgejo, and the relay delivers it.
  ClientResponse comment(const std::string& repo, std::int64_t issue, const std::string& text,
                         const std::string& user = "alice") {
    forgejo.add_comment(repo, issue, user, text);
    return wakeup(comment_event(repo, issue, text, user));
  }

  // The pull request closes at the stand-in Forgejo, and the relay says so.
  ClientResponse close_pr(const std::string& repo, std::int64_t number,
                          const std::string& status = "merged") {
    forgejo.set_pull_request(repo, number, Timestamp::now());
    return wakeup(Json{{"event", "pull_request_closed"}, {"repo", repo}, {"issue", number},
                       {"status", status}});
  }

  ClientResponse matrix(const std::string& room, const std::string& text) {
    return wakeup(Json{{"event", "matrix_message"}, {"user", "@bob:example.invalid"},
                       {"title", "Matrix message from @bob:example.invalid"},
                       {"comment", text}, {"matrix_room_id", room}, {"matrix_source", true}});
  }

  ClientResponse free_slot(const std::string& name) {
    return send("POST", "/slot/free", Json{{"slot", name}}.dump());
  }

  // The slot busy on (repo, issue), if any.
  std::optional<std::string> busy_on(const std::string& repo, std::int64_t issue) const {
    for (const auto& [name, slot] : dispatcher->slot_snapshot())
      if (slot.Status == "busy" && slot.AssignedRepo == repo && slot.AssignedIssue == issue)
        return name;
    return std::nullopt;
  }

  fakes::FakeSlot& fake(const std::string& name) {
    return *fakes.at(static_cast<std::size_t>(std::stoi(name.substr(name.rfind('-') + 1)) - 1));
  }

  std::optional<std::string> state_text() const {
    auto text = read_file(state_path);
    if (!text) return std::nullopt;
    return *text;
  }

  HarnessOptions options_;
  TempDir scratch{"tolvo-disp", memory_file_system()};
  std::string dir = scratch.str();
  std::string state_path;
  LogCapture logs;
  fakes::FakeForgejo forgejo;
  std::vector<std::unique_ptr<fakes::FakeSlot>> fakes;
  std::shared_ptr<OwnAccounts> own;  // the dispatcher's, asked again by tests that make it wait
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  HttpClient client{std::chrono::milliseconds(30000)};
};

}  // namespace tolvo::test_support
