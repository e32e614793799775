// tolvo-fake: runs one loopback stand-in as a program, for the demo and the
// benchmarks. Prints "ready <base URL>" on standard output once it listens,
// then one line per thing it sees, and stops on SIGINT or SIGTERM.
//
//   tolvo-fake relay   [--port N]           the webhook relay
//   tolvo-fake forgejo [--repo owner/name] [--user LOGIN=TOKEN]... [--admin LOGIN=TOKEN]...
//                                           Forgejo's issues, comments, pull
//                                           requests and accounts, and a write
//                                           permission for everyone; an admin
//                                           may comment as anyone (Sudo header)
//   tolvo-fake forgejo-api [--repo owner/name]
//                                           the Forgejo API over TLS with a
//                                           test CA; prints "ca <file>" too
//   tolvo-fake matrix [--room ID] [--user ID=TOKEN]...
//                                           a homeserver whose own account is
//                                           @bot:fake.test (token bench-token),
//                                           with 50 messages in the room
//                                           (!bench:fake.test unless given);
//                                           each --user is one more account
//   tolvo-fake free-port [COUNT]            prints COUNT distinct loopback
//                                           ports that nothing listens on
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "fakes/forgejo.hpp"
#include "fakes/forgejo_api.hpp"
#include "fakes/matrix_homeserver.hpp"
#include "fakes/sourcebot.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "fakes/relay.hpp"
#include "platform/signals.hpp"

namespace {

using namespace tolvo;

constexpr std::string_view usage =
    "usage: tolvo-fake relay [--port N]\n"
    "       tolvo-fake forgejo [--repo owner/name] [--user LOGIN=TOKEN]... [--admin LOGIN=TOKEN]...\n"
    "       tolvo-fake forgejo-api [--repo owner/name]\n"
    "       tolvo-fake sourcebot\n"
    "       tolvo-fake matrix [--room ID] [--user ID=TOKEN]...\n"
    "       tolvo-fake free-port [COUNT]\n"
    "Loopback stand-ins for tolvo's demo and benchmarks. The relay delivers events only to\n"
    "127.0.0.1, on the port and path of each registered URL.\n";

void say(std::string_view line) { write_all(1, std::string(line) + "\n"); }

struct Options {
  std::string role;
  std::uint16_t port = 0;
  std::string repo = "quarnell/tolvo";
  std::string room = "!bench:fake.test";  // matrix
  struct Account {
    std::string login, token;
    bool admin = false;
  };
  std::vector<Account> accounts;  // forgejo, matrix: who each token is
};

bool parse(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.role = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port") {
      int port = std::atoi(argv[i + 1]);
      if (port < 0 || port > 65535) return false;
      options.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--repo") {
      options.repo = argv[i + 1];
    } else if (flag == "--room") {
      options.room = argv[i + 1];
    } else if (flag == "--user" || flag == "--admin") {
      std::string_view value = argv[i + 1];
      const auto eq = value.find('=');
      if (eq == std::string_view::npos || eq == 0) return false;
      options.accounts.push_back(
          {std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)), flag == "--admin"});
    } else {
      return false;
    }
  }
  for (std::string_view role : {"relay", "forgejo", "forgejo-api", "sourcebot", "matrix"}) {
    if (options.role == role) return true;
  }
  return false;
}

// Blocks until SIGINT or SIGTERM.
void wait_for_signal() {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  SignalWatcher watcher([&](int) {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stopped; });
}

int run_relay(const Options& options) {
  fakes::FakeRelay relay([](std::string_view line) { say(line); });
  if (auto started = relay.start(options.port); !started) {
    say("relay: " + started.error().message());
    return 1;
  }
  say("ready " + relay.base_url());
  wait_for_signal();
  relay.stop();
  return 0;
}

// Shows each comment as it arrives; the token is never printed, only whether
// one came with the request.
int run_forgejo(const Options& options) {
  // Issue numbers up to a million: the benchmarks give each event an issue
  // of its own, as a real request has only a few comments within the hour.
  fakes::FakeForgejo forgejo({options.repo}, 1'000'000);
  // Everyone who comments in the demo and the benchmarks may write.
  forgejo.set_default_permission(fakes::PermissionAnswer::level("write"));
  for (const auto& account : options.accounts) forgejo.set_account(account.token, account.login, account.admin);
  say("ready " + forgejo.url());
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread watcher_thread([&] {
    std::size_t shown = 0;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopped; })) {
      // Only the new ones: a copy of all of them, every 20 ms under the
      // stand-in's lock, would stall its answers as the benchmarks add
      // thousands.
      for (const auto& c : forgejo.comments(shown)) {
        ++shown;
        say("forgejo: comment on " + c.repo + "#" + std::to_string(c.issue) +
            (c.token.empty() ? " (no token)" : " (with token)") + ": " + c.body);
      }
    }
  });
  wait_for_signal();
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
  watcher_thread.join();
  return 0;
}

// The API stand-in with issue 1 (three comments) and two workflow files in
// the repository; clients trust it with SSL_CERT_FILE set to the printed CA.
int run_forgejo_api(const Options& options) {
  fakes::TestCa ca;
  fakes::ForgejoApi api(ca);
  if (!api.error().empty()) {
    say("forgejo-api: " + api.error());
    return 1;
  }
  fakes::StandInIssue issue{.number = 1, .title = "Make the tests pass", .state = "open",
                            .body = "The suite fails on main.\n\nSteps:\n1. make test", .login = "alice"};
  for (int i = 1; i <= 3; ++i) {
    issue.comments.push_back({i, "Comment number " + std::to_string(i), i % 2 ? "bob" : "carol"});
  }
  api.add_issue(options.repo, issue);
  api.set_workflows(options.repo, {"ci.yml", "release.yml"});
  say("ready https://" + api.host());
  say("ca " + ca.ca_file());
  wait_for_signal();
  return 0;
}

// Sourcebot behind TLS, answering every search with three files of two
// chunks; token "bench-token", trusted through the printed CA.
int run_sourcebot() {
  fakes::TestCa ca;
  fakes::FakeSourcebot sourcebot("bench-token");
  if (!ca.error().empty() || !sourcebot.start()) {
    say("sourcebot: " + (ca.error().empty() ? std::string("cannot listen") : ca.error()));
    return 1;
  }
  OrderedJson files = OrderedJson::array();
  for (int f = 1; f <= 3; ++f) {
    OrderedJson chunks = OrderedJson::array();
    for (int c = 0; c < 2; ++c) {
      chunks.push_back({{"content", "int main() {\n  return run(" + std::to_string(c) + ");\n}\n"},
                        {"contentStart", {{"lineNumber", 10 * c + 1}}},
                        {"matchRanges", OrderedJson::array({{{"start", {{"lineNumber", 10 * c + 1}}}}})}});
    }
    files.push_back({{"fileName", {{"text", "src/file" + std::to_string(f) + ".cpp"}}},
                     {"repository", "forge.test/quarnell/tolvo"},
                     {"webUrl", "https://forge.test/quarnell/tolvo/src/file" + std::to_string(f) + ".cpp"},
                     {"chunks", std::move(chunks)}});
  }
  sourcebot.answer_search(200, OrderedJson{{"files", std::move(files)},
                                           {"stats", {{"totalMatchCount", 6}, {"fileCount", 3}}}}.dump());
  fakes::TlsFront front(ca.cert_file(), ca.key_file(), sourcebot.port());
  if (!front.error().empty()) {
    say("sourcebot: " + front.error());
    return 1;
  }
  say("ready " + front.host());
  say("ca " + ca.ca_file());
  wait_for_signal();
  return 0;
}

// A homeserver whose room holds 50 text messages; its own account's token is
// "bench-token", and each --user adds an account.
int run_matrix(const Options& options) {
  fakes::MatrixHomeserver server("@bot:fake.test", "bench-token");
  server.add_room(options.room);
  for (const auto& account : options.accounts) server.add_account(account.login, account.token);
  if (!server.start()) {
    say("matrix: cannot listen");
    return 1;
  }
  for (int i = 1; i <= 50; ++i) {
    server.add_message(options.room, "@user" + std::to_string(i % 5) + ":fake.test",
                       "message number " + std::to_string(i));
  }
  say("ready " + server.url());
  wait_for_signal();
  return 0;
}

// Binds COUNT sockets at once, so the ports differ, and prints their ports.
// The ports are free when printed; a caller that binds them soon wins.
int run_free_port(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("free-port");
      return 1;
    }
    fds.push_back(fd);
    say(std::to_string(ntohs(address.sin_port)));
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "free-port") {
    int count = argc >= 3 ? std::atoi(argv[2]) : 1;
    if (count < 1 || count > 64 || argc > 3) {
      std::fputs(std::string(usage).c_str(), stderr);
      return 2;
    }
    return run_free_port(count);
  }
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(std::string(usage).c_str(), stderr);
    return 2;
  }
  block_termination_signals();
  if (options.role == "forgejo-api") return run_forgejo_api(options);
  if (options.role == "sourcebot") return run_sourcebot();
  if (options.role == "matrix") return run_matrix(options);
  return options.role == "relay" ? run_relay(options) : run_forgejo(options);
}
