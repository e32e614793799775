// `tolvo dispatcher run` under a flood of /claude comments from distinct
// commenters, with the usual limit of 1,024 open files and a Forgejo that is
// slow to answer: each commenter's permission is a Forgejo call, so a
// dispatcher that calls out for every request at once runs out of
// descriptors, and the one writer among them is lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/forgejo.hpp"
#include "fakes/relay.hpp"
#include "fakes/slot.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/e2e_support.hpp"
#include "support/served.hpp"

namespace tolvo {
namespace {

using e2e::Child;
using e2e::eventually;

// Forwards every request to `target` after `delay`: a slow Forgejo.
class SlowFront {
 public:
  // The handler uses target_ and client_ through `this`, so it is registered before served_ starts
  // the server, and the object must stay where it is while requests run.
  SlowFront(std::string target, std::chrono::milliseconds delay) : target_(std::move(target)) {
    server_.handle_prefix("/", [this, delay](const HttpRequest& request) {
      std::this_thread::sleep_for(delay);
      ClientRequest forwarded{request.method, target_ + request.target, {}, request.body, {}};
      // Only these two headers go on to the target. The others, such as Host, belong to the
      // caller's connection to this front.
      for (const auto& [name, value] : request.headers) {
        if (name == "Authorization" || name == "Content-Type") forwarded.headers.emplace_back(name, value);
      }
      auto answer = client_.send(forwarded);
      if (!answer) return HttpResponse::text(502, answer.error().message());
      return HttpResponse{answer->status, answer->headers, answer->body};
    });
    served_ = std::make_unique<test_support::Served>(server_);
  }
  std::string url() const { return served_->url(); }

 private:
  const std::string target_;
  const HttpClient client_{std::chrono::seconds(30)};
  HttpServer server_;
  std::unique_ptr<test_support::Served> served_;  // after server_: stops before it goes
};

// A connection that has sent one request and reads its answer's status.
class Sent {
 public:
  // Connects and sends without reading, so one thread can leave hundreds of requests waiting at
  // once. If the connection fails, sent_ stays false and status() returns an empty string.
  Sent(int port, const std::string& body) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; SIGPIPE would end the
    // whole test process. A partial send counts as not sent.
    sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~Sent() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  Sent(const Sent&) = delete;
  Sent& operator=(const Sent&) = delete;

  // "200", "503", ...; empty when no answer came.
  std::string status() {
    if (!sent_) return "";
    // The 60 seconds apply to each recv, not to the whole answer.
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char head[64];
    std::size_t got = 0;
    // The status ends at byte 12: "HTTP/1.1 " takes 9 bytes and "200" three more. recv may return
    // less than that, hence the loop.
    while (got < 12) {
      ssize_t n = ::recv(fd_, head + got, sizeof head - got, 0);
      if (n <= 0) return "";
      got += static_cast<std::size_t>(n);
    }
    return std::string(head + 9, 3);
  }

 private:
  int fd_;
  bool sent_ = false;
};

// `user` is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string comment(int issue, const std::string& user) {
  return R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":)" + std::to_string(issue) +
         R"(,"title":"Tests fail","user":")" + user + R"(","comment":"/claude fix it"})";
}

TEST(DispatcherFloodE2E, DistinctCommentersUnderTheFileLimitLeaveTheWriterServed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread checker the flood takes longer than its answers may";
#endif
  constexpr int flood = 800;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // This process holds one socket per request, plus those of the fakes and the slow front: 800 +
  // 300 = 1,100 descriptors.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < flood + 300) {
    GTEST_SKIP() << "the open-file hard limit (" << files.rlim_max << ") leaves no room for the flood";
  }
  const rlimit saved = files;
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur < flood + 300) {
    // A soft limit of 1,024 under a hard limit of 4,096 becomes 4,096; with no hard limit it
    // becomes 1,100.
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? flood + 300 : files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // Restores the limit on early returns from ASSERT too. Being declared before the fakes, it is
  // destroyed after them.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  e2e::TempDir scratch("tolvo-flood");
  fakes::FakeRelay relay;
  ASSERT_TRUE(relay.start());
  fakes::FakeForgejo forgejo({"quarnell/tolvo"});
  forgejo.set_permission("quarnell/tolvo", "alice", fakes::PermissionAnswer::level("write"));
  forgejo.add_comment("quarnell/tolvo", 12, "alice", "/claude fix it");
  // The flood is all on issue 40 and alice's comment on 12, so the issue number later shows whose
  // request was served.
  for (int i = 0; i < flood; ++i) forgejo.add_comment("quarnell/tolvo", 40, "user-" + std::to_string(i), "/claude fix it");
  // At 20 ms a call, 800 permission checks made one after another would take at least 16 seconds.
  SlowFront slow_forgejo(forgejo.url(), std::chrono::milliseconds(20));
  fakes::FakeSlot slot1("tolvo-slot-1"), slot2("tolvo-slot-2");
  // The shell lowers the limit for the child alone, which would otherwise inherit the raised one.
  // `exec` keeps the process id, so signals and the exit status are the dispatcher's own.
  Child dispatcher({.argv = {"/bin/bash", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", TOLVO_BINARY,
                             "dispatcher", "run", "--relay", relay.base_url(), "--forgejo-url",
                             slow_forgejo.url(), "--forgejo-token", "ftok-flood", "--port", "0",
                             "--state-file", (scratch.path() / "state.json").string(),
                             "--slot", "tolvo-slot-1=" + slot1.url(), "--slot", "tolvo-slot-2=" + slot2.url()},
                    .output_dir = scratch.path(),
                    .env = {"HOME=" + scratch.path().string()},
                    .env_drop = {"FORGEJO_TOKEN=", "MATRIX_TOKEN=", "MATRIX_BOT_TOKEN=", "MATRIX_SYNC_TOKEN="}});
  const int port = dispatcher.wait_ready(e2e::dispatcher_ready_line);
  ASSERT_NE(port, 0) << dispatcher.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Distinct commenters, none of whom may write: each one costs a Forgejo call.
  std::vector<std::unique_ptr<Sent>> sent;
  // All requests go out before any answer is read, and the vector keeps their sockets open.
  for (int i = 0; i < flood; ++i) sent.push_back(std::make_unique<Sent>(port, comment(40, "user-" + std::to_string(i))));
  // The one writer, while they wait; and the operator's view still answers.
  Sent writer(port, comment(12, "alice"));
  auto slots = HttpClient(std::chrono::seconds(30)).get(base + "/slots");
  ASSERT_TRUE(slots) << slots.error().message();
  EXPECT_EQ(slots->status, 200);

  EXPECT_EQ(writer.status(), "200");
  int answered = 0;
  for (auto& request : sent) {
    const std::string status = request->status();
    // A 503 counts as answered, since the service may turn a request away; a dropped connection or
    // a timeout does not. The writer above must get 200.
    if (status == "200" || status == "503") ++answered;
  }
  EXPECT_EQ(answered, flood);

  // Either slot may get the work, so the check looks at slot2 while slot1 has nothing.
  ASSERT_TRUE(eventually([&] {
    auto& slot = slot1.messages().empty() ? slot2 : slot1;
    return !slot.messages().empty();
  })) << dispatcher.err();
  EXPECT_EQ(slot1.messages().size() + slot2.messages().size(), 1u);
  // Only the dispatcher's own reply is expected here, not the 801 comments added during setup.
  ASSERT_TRUE(eventually([&] { return forgejo.comments().size() == 1; })) << dispatcher.err();
  EXPECT_EQ(forgejo.comments()[0].issue, 12);
  EXPECT_NE(forgejo.comments()[0].body.find("Picked up by"), std::string::npos);
  EXPECT_TRUE(dispatcher.running());
  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait_exit(), 0);
  // Matches the system's "Too many open files" error text; the log is read after the exit, when it
  // is complete.
  EXPECT_EQ(dispatcher.err().find("open files"), std::string::npos) << dispatcher.err();
}

}  // namespace
}  // namespace tolvo
