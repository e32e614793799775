// Calls that only need the answer's status: a body cut short does not turn a
// success into a failure, and a failure keeps the text that did arrive.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/dispatcher_client.hpp"
#include "model/relay.hpp"
#include "platform/http_client.hpp"
#include "support/canned_server.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

using test_support::CannedServer;
using ::testing::HasSubstr;

struct Reply {
  const char* name;
  std::string bytes;
  bool hold;          // the connection stays open and silent after the bytes
  std::string error;  // after the caller's own prefix; empty: success
};

// Each caller with its prefix for a status of 300 or more; an empty result
// means success.
struct Caller {
  const char* name;
  std::string prefix;
  std::function<std::string(const std::string& base_url)> call;
};

std::string message_of(const Result<void>& result) { return result ? "" : result.error().message(); }

TEST(CutBody, StatusDecidesAndACutErrorBodyIsKept) {
  const std::vector<Reply> replies = {
      {"success, body shorter than its length, closed",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial", false, ""},
      {"success, body never sent, connection held open",
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", true, ""},
      {"success, chunked body cut", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", false,
       ""},
      {"failure, body shorter than its length", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nnot fou\n",
       false, "HTTP 404: not fou\n"},
      {"failure, chunked body cut", "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbad g",
       false, "HTTP 502: bad g"},
      {"failure, whole body", "HTTP/1.1 409 Conflict\r\nContent-Length: 4\r\n\r\nbusy", false,
       "HTTP 409: busy"},
  };
  const HttpClient client(std::chrono::seconds(10));
  const std::vector<Caller> callers = {
      {"relayCall", "relay returned ",
       [&](const std::string& base) {
         return message_of(relayCall(client, "POST", base + "/register", "o/r", 0, "", "http://127.0.0.1:1/w"));
       }},
      {"notifyDispatcherDone", "",
       [&](const std::string& base) { return message_of(notifyDispatcherDone(client, base, "tolvo-slot-1")); }},
      {"agent opened-pr", "",
       [](const std::string& base) {
         // The command sets no time limit: `timeout` keeps a fault from hanging the suite.
         auto run = e2e::run({"timeout", "20", TOLVO_BINARY, "agent", "opened-pr", "7", "--slot", "tolvo-slot-1",
                              "--dispatcher-url", base});
         if (run.status == 0) {
           EXPECT_EQ(run.out, "slot tolvo-slot-1 recorded opened PR #7\n");
           return std::string();
         }
         EXPECT_EQ(run.status, 1) << run.err;
         const std::string error_line = "Error: ";
         const auto at = run.err.find(error_line);
         return at == std::string::npos ? run.err : run.err.substr(at + error_line.size());
       }},
  };
  for (const Reply& reply : replies) {
    for (const Caller& caller : callers) {
      CannedServer canned(reply.bytes, std::string::npos, {}, reply.hold);
      const std::string got = caller.call(canned.base_url());
      if (reply.error.empty()) {
        EXPECT_EQ(got, "") << caller.name << ", " << reply.name;
      } else {
        EXPECT_THAT(got, testing::StartsWith(caller.prefix + reply.error)) << caller.name << ", " << reply.name;
      }
    }
  }
}

}  // namespace
}  // namespace tolvo
