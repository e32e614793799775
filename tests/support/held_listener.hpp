// A slot's listener stand-in for delivery tests: /healthz names the slot,
// /wakeup records each body and answers with the status set, or holds the
// answer until told (so that the sender's time limit runs out first).
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/http_server.hpp"

namespace tolvo::test_support {

class HeldListener {
 public:
  explicit HeldListener(std::string name) : name_(std::move(name)) {
    server_.handle("/healthz", [this](const HttpRequest&) {
      return HttpResponse::json(200, Json{{"slot", name_}, {"status", "ok"}}.dump());
    });
    server_.handle("/wakeup", [this](const HttpRequest& request) {
      std::unique_lock lock(mu_);
      bodies_.push_back(request.body);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
      return HttpResponse::text(status_, status_ < 300 ? "" : "not now");
    });
    if (!server_.listen("127.0.0.1", 0)) std::abort();
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~HeldListener() {
    answer(200);
    server_.close();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // From now on /wakeup waits before it answers, until answer().
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Answers held and later calls with `status`.
  void answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
    holding_ = false;
    changed_.notify_all();
  }
  void wait_for_bodies(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<Json> messages() {
    std::vector<Json> out;
    for (const auto& body : bodies()) out.push_back(Json::parse(body, nullptr, false));
    return out;
  }

 private:
  const std::string name_;
  HttpServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  bool holding_ = false;
  int status_ = 200;
};

}  // namespace tolvo::test_support
