// A dispatch is written once per id, counts as delivered only once its line is
// written whole, and is remembered across restarts from the log's end.
#include "agent/delivered_ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/listener.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

std::string dispatch(const std::string& id, const std::string& intent) {
  return R"({"dispatch_id":")" + id + R"(","event":"dispatch","intent":")" + intent + R"(","issue":3,"repo":"o/r"})";
}

// A listener writing to `path` (opened for appending, as `agent wakeup` does).
struct ServedListener {
  explicit ServedListener(const std::string& path, bool remember = true) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    listener = std::make_unique<Listener>("tolvo-slot-1", std::set<std::string>{}, fd);
    if (remember) listener->remember_deliveries(path);
    listener->install(server);
    served = std::make_unique<test_support::Served>(server);
  }
  ~ServedListener() {
    served.reset();
    ::close(fd);
  }
  int post(const std::string& body) {
    auto answer = HttpClient(std::chrono::seconds(10)).post_json(served->url("/wakeup"), body);
    return answer ? answer->status : -1;
  }
  int fd = -1;
  std::unique_ptr<Listener> listener;
  HttpServer server;
  std::unique_ptr<test_support::Served> served;
};

TEST(DeliveredOnce, EachIdIsWrittenAndQueuedOnce) {
  test_support::TempDir dir("tolvo-delivered");
  const std::string log = dir.path() / "wakeup.log";
  ServedListener run(log);
  const std::string plain = R"({"event":"stop","issue":3,"repo":"o/r"})";
  EXPECT_EQ(run.post(dispatch("a1", "go")), 200);
  EXPECT_EQ(run.post(dispatch("a1", "go")), 200);  // sent again: answered, not written
  EXPECT_EQ(run.post(dispatch("b2", "more")), 200);
  EXPECT_EQ(run.post(plain), 200);
  EXPECT_EQ(run.post(plain), 200);  // without an id every event counts
  EXPECT_EQ(*read_file(log), "WAKEUP " + dispatch("a1", "go") + "\nWAKEUP " + dispatch("b2", "more") +
                                 "\nWAKEUP " + plain + "\nWAKEUP " + plain + "\n");
  EXPECT_EQ(run.listener->take_pending().size(), 4u);
}

TEST(DeliveredOnce, AnUnwrittenLineIsNotDelivered) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Listener listener("tolvo-slot-1", {}, full);
  HttpServer server;
  listener.install(server);
  test_support::Served served(server);
  const HttpClient client(std::chrono::seconds(10));
  auto answer = client.post_json(served.url("/wakeup"), dispatch("c3", "go"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_TRUE(listener.take_pending().empty());  // a later send is not queued twice
  ::close(full);
}

TEST(DeliveredOnce, RemembersIdsFromTheEndOfTheLogAcrossRestarts) {
  test_support::TempDir dir("tolvo-delivered");
  const std::string log = dir.path() / "wakeup.log";
  {
    ServedListener first(log);
    EXPECT_EQ(first.post(dispatch("d4", "one")), 200);
    EXPECT_EQ(first.post(dispatch("e5", "two")), 200);
  }
  // A line the killed run left unfinished was never delivered.
  ASSERT_TRUE(write_file_atomic(log, *read_file(log) + "WAKEUP " + dispatch("f6", "cut").substr(0, 30), 0600));
  const std::string before = *read_file(log);
  {
    ServedListener second(log);
    EXPECT_EQ(second.post(dispatch("d4", "one")), 200);
    EXPECT_EQ(second.post(dispatch("e5", "two")), 200);
    EXPECT_EQ(*read_file(log), before);
    EXPECT_TRUE(second.listener->take_pending().empty());
  }
  // Without the log's memory the same id would be written again.
  ServedListener forgetful(log, false);
  EXPECT_EQ(forgetful.post(dispatch("d4", "one")), 200);
  EXPECT_NE(*read_file(log), before);
}

TEST(DeliveredOnce, KeepsTheLatestIdsOnly) {
  DeliveredIds ids(2);
  ids.add("a");
  ids.add("b");
  ids.add("a");  // already there: b stays
  ids.add("c");
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_TRUE(ids.contains("b"));
  EXPECT_TRUE(ids.contains("c"));
  EXPECT_EQ(dispatch_id_of(R"({"dispatch_id":"x","event":"dispatch"})"), "x");
  EXPECT_EQ(dispatch_id_of(R"({"dispatch_id":7})"), "");
  EXPECT_EQ(dispatch_id_of("not json \"dispatch_id\""), "");
}

}  // namespace
}  // namespace tolvo
