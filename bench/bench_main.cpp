// tolvo-bench: the measuring half of bench/run. Loopback only: every URL must
// name 127.0.0.1.
//
//   tolvo-bench flood URL COUNT FILE
//       POSTs the body in FILE COUNT times to URL over four keep-alive
//       connections; prints "events=N bytes=B seconds=S".
//   tolvo-bench get URL
//       one GET; prints "bytes=B ms=T".
//   tolvo-bench dispatch DISPATCHER SLOT SLOT_URL LOG COUNT [same|new [STATE_FILE [FORGEJO ADMIN_TOKEN]]]
//       COUNT times: posts a "/claude" comment event to DISPATCHER/wakeup and
//       waits for its WAKEUP line in LOG, then frees SLOT with POST
//       /slot/free. Between events it times the floor of one dispatch: three
//       plain GETs of SLOT_URL/healthz on fresh connections, one for each
//       exchange a dispatch needs (the event's post, the slot's identity
//       check, the dispatch message) and, with STATE_FILE, one replace of a
//       file of that size beside it (the save that must precede the send).
//       Prints the latencies' p50 and p99 in microseconds, and the replace's
//       alone. "same" (the default): every comment is alice's, so her
//       permission is asked once and then cached; "new": each comment comes
//       from a user not seen before, so each one is asked. With FORGEJO,
//       each comment is first written there (as its user, with an admin's
//       token and a Sudo header), before the timing starts, so that the
//       dispatcher finds it when it confirms the event.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/files.hpp"
#include "platform/http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using tolvo::HttpClient;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tolvo-bench: %s\n", message.c_str());
  std::exit(1);
}

struct Target {
  std::string port;
  std::string path;
};

Target loopback(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) die("only http://127.0.0.1:PORT URLs are measured: " + std::string(url));
  url.remove_prefix(prefix.size());
  auto slash = url.find('/');
  Target target{std::string(url.substr(0, slash)), slash == url.npos ? "/" : std::string(url.substr(slash))};
  return target;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Beast throws; a failed connection ends the benchmark with its reason.
int flood(const std::string& url, long count, const std::string& body) {
  const Target target = loopback(url);
  constexpr int connections = 4;
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::ip::tcp::resolver resolver(io);
        asio::connect(socket, resolver.resolve("127.0.0.1", target.port));
        beast::flat_buffer buffer;
        http::request<http::string_body> request{http::verb::post, target.path, 11};
        request.set(http::field::host, "127.0.0.1:" + target.port);
        request.set(http::field::content_type, "application/json");
        request.keep_alive(true);
        request.body() = body;
        request.prepare_payload();
        while (next.fetch_add(1) < count) {
          http::write(socket, request);
          http::response<http::string_body> response;
          http::read(socket, buffer, response);
          if (response.result_int() != 200) throw std::runtime_error("status " + std::to_string(response.result_int()));
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvo-bench: flood: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return 1;
  std::printf("events=%ld bytes=%ld seconds=%.3f\n", count, count * static_cast<long>(body.size()),
              seconds_since(start));
  return 0;
}

int get_once(const std::string& url) {
  loopback(url);
  const HttpClient client;
  const auto start = Clock::now();
  auto answer = client.get(url);
  const double ms = seconds_since(start) * 1000;
  if (!answer) die(answer.error().message());
  if (answer->status != 200) die("GET " + url + ": status " + std::to_string(answer->status));
  std::printf("bytes=%zu ms=%.1f\n", answer->body.size(), ms);
  return 0;
}

// Follows a growing file and finds a marker in what is appended.
class LogFollower {
 public:
  explicit LogFollower(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) die("cannot open " + path);
    ::lseek(fd_, 0, SEEK_END);
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify_ < 0 || ::inotify_add_watch(notify_, path.c_str(), IN_MODIFY) < 0) die("inotify on " + path);
  }
  ~LogFollower() {
    ::close(fd_);
    ::close(notify_);
  }

  // Waits until `marker` has been appended, at most `limit`.
  bool wait_for(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      drain();
      if (auto at = seen_.find(marker); at != std::string::npos) {
        seen_.erase(0, at + marker.size());
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{notify_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      char events[4096];
      while (::read(notify_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  void drain() {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) seen_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  int notify_ = -1;
  std::string seen_;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int dispatch(const std::string& dispatcher, const std::string& slot, const std::string& slot_url,
             const std::string& log, long count, bool new_users, const std::string& state_file,
             const std::string& forgejo, const std::string& admin_token) {
  loopback(dispatcher);
  loopback(slot_url);
  if (!forgejo.empty()) loopback(forgejo);
  const HttpClient client(std::chrono::seconds(10));
  LogFollower follower(log);
  std::vector<double> dispatch_us, floor_us, replace_us;
  for (long i = 0; i < count; ++i) {
    const std::string intent = "bench run " + std::to_string(i);
    // An issue of its own for each event, as a real request has only a few
    // comments within the hour the dispatcher lists.
    const long issue = (new_users ? 200000 : 100000) + i;
    const std::string event =
        R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":)" + std::to_string(issue) +
        R"(,"title":"Bench","user":")" +
        (new_users ? "user-" + std::to_string(i) : std::string("alice")) + R"(","comment":"/claude )" +
        intent + R"("})";
    const std::string marker = "\"intent\":\"" + intent + "\"";
    if (!forgejo.empty()) {
      tolvo::ClientRequest write;
      write.method = "POST";
      write.url = forgejo + "/api/v1/repos/quarnell/tolvo/issues/" + std::to_string(issue) + "/comments";
      write.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "token " + admin_token},
                       {"Sudo", new_users ? "user-" + std::to_string(i) : std::string("alice")}};
      write.body = R"({"body":"/claude )" + intent + R"("})";
      auto written = client.send(write);
      if (!written || written->status >= 300) die("writing the comment at the Forgejo stand-in failed");
    }

    // The dispatcher answers only once it has also commented on the issue, so
    // the post runs beside the wait for the WAKEUP line. The clock starts in
    // that thread, as it posts: starting the thread is not the dispatcher's.
    std::atomic<Clock::time_point> start{Clock::now()};
    std::thread post([&] {
      start = Clock::now();
      auto answer = client.post_json(dispatcher + "/wakeup", event);
      if (!answer || answer->status != 200) die("POST /wakeup failed");
    });
    const bool arrived = follower.wait_for(marker, std::chrono::seconds(10));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start.load()).count() * 1e6;
    post.join();
    if (!arrived) die("no WAKEUP line for event " + std::to_string(i) + " in " + log);
    dispatch_us.push_back(elapsed);

    auto freed = client.post_json(dispatcher + "/slot/free", R"({"slot":")" + slot + R"("})");
    if (!freed || freed->status != 200) die("POST /slot/free failed");

    const auto floor_start = Clock::now();
    for (int k = 0; k < 3; ++k) {
      auto health = client.get(slot_url + "/healthz");
      if (!health || health->status != 200) die("GET /healthz failed");
    }
    if (!state_file.empty()) {
      // The dispatcher's own file, as it was saved last, written again beside it.
      const std::string text = slurp(state_file);
      const auto replace_start = Clock::now();
      if (!tolvo::write_file_atomic(state_file + ".bench", text, 0644)) die("replacing " + state_file);
      replace_us.push_back(seconds_since(replace_start) * 1e6);
    }
    floor_us.push_back(seconds_since(floor_start) * 1e6);
  }
  if (replace_us.empty()) replace_us.push_back(0);
  std::printf("dispatch_p50_us=%.0f dispatch_p99_us=%.0f floor_p50_us=%.0f floor_p99_us=%.0f "
              "replace_p50_us=%.0f\n",
              percentile(dispatch_us, 0.50), percentile(dispatch_us, 0.99), percentile(floor_us, 0.50),
              percentile(floor_us, 0.99), percentile(replace_us, 0.50));
  return 0;
}

constexpr const char* usage =
    "usage: tolvo-bench flood URL COUNT FILE | get URL\n"
    "       tolvo-bench dispatch DISPATCHER SLOT SLOT_URL LOG COUNT [same|new [STATE_FILE [FORGEJO ADMIN_TOKEN]]]\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "flood") return flood(args[1], std::atol(args[2].c_str()), slurp(args[3]));
  if (args.size() == 2 && args[0] == "get") return get_once(args[1]);
  if ((args.size() == 6 ||
       ((args.size() == 7 || args.size() == 8 || args.size() == 10) && (args[6] == "same" || args[6] == "new"))) &&
      args[0] == "dispatch") {
    return dispatch(args[1], args[2], args[3], args[4], std::atol(args[5].c_str()),
                    args.size() >= 7 && args[6] == "new", args.size() >= 8 ? args[7] : "",
                    args.size() == 10 ? args[8] : "", args.size() == 10 ? args[9] : "");
  }
  std::fputs(usage, stderr);
  return 2;
}
