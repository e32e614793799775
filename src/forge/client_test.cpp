/*
 * Exercises the forge client in two ways: the URL builders are called directly, and the request
 * paths run over real sockets through a TLS front to a loopback HTTP server. In the fixture a test
 * first stores a canned reply with answer(), then makes calls through client(), and last reads
 * back with seen() what the server received. The server runs on its own thread, so replies and
 * recorded requests are shared under one mutex. A separate test at the end uses a fake that
 * accepts a request and hangs.
 */
#include "forge/client.hpp"

#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/forgejo_api.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/http_server.hpp"

namespace tolvo {
namespace {

// Only the first slash separates owner from name; later ones become %2F, so
// "o/r/../../admin/users" cannot climb out of its two segments. A segment that is just "." or ".."
// has its dots encoded as well, because URL handling would otherwise resolve it as a relative
// step. The percent sign is itself escaped, so an input of "%2e%2e" stays literal text.
TEST(ForgeUrls, EachValueStaysOnePathSegment) {
  struct Case {
    std::string repo, path;
  };
  const Case cases[] = {
      {"quarnell/tolvo", "quarnell/tolvo"},
      {"org-1/repo_2.x~", "org-1/repo_2.x~"},
      {"o/r/../../admin/users", "o/r%2F..%2F..%2Fadmin%2Fusers"},
      {"../..", "%2E%2E/%2E%2E"},
      {"./x", "%2E/x"},
      {"a b/c?d#e", "a%20b/c%3Fd%23e"},
      {"o/%2e%2e", "o/%252e%252e"},
      {"noslash", "noslash"},
      {"/name", "/name"},
      {"\xc3\xa9t\xc3\xa9/r", "%C3%A9t%C3%A9/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_path(c.repo), c.path) << c.repo;
  EXPECT_EQ(escape_pchar_segment("ci.yml"), "ci.yml");
  // The dots may stay here: with the slashes escaped this is one long segment, not a dot segment.
  // Only a bare ".." needs its dots encoded.
  EXPECT_EQ(escape_pchar_segment("../../admin"), "..%2F..%2Fadmin");
  EXPECT_EQ(escape_pchar_segment(".."), "%2E%2E");
}

// Callers may write the path with or without a leading slash. Just one is removed, so
// "//repos/o/r" keeps its second slash in the result.
TEST(ForgeUrls, ApiRootTakesOneLeadingSlashOff) {
  EXPECT_EQ(api_url("forge.test:8443", "repos/o/r/pulls/5"), "https://forge.test:8443/api/v1/repos/o/r/pulls/5");
  EXPECT_EQ(api_url("forge.test", "/repos/o/r"), "https://forge.test/api/v1/repos/o/r");
  EXPECT_EQ(api_url("forge.test", "//repos/o/r"), "https://forge.test/api/v1//repos/o/r");
}

// A loopback HTTP server behind a TLS front, answering each path with a fixed
// status and body and keeping every request.
class ForgeClientTest : public ::testing::Test {
 protected:
  // The order matters: the certificate files must exist before the front loads them, and the
  // server must be listening before its port can be handed to the front.
  void SetUp() override {
    ASSERT_EQ(ca_.error(), "");
    // Routes are set before serving; the answers may change while it serves.
    server_.handle_prefix("/api/v1/", [this](const HttpRequest& request) {
      // The handler runs off the test's thread, so it takes the same lock as answer() and seen().
      std::lock_guard lock(mu_);
      auto it = answers_.find(request.path);
      if (it == answers_.end()) return HttpResponse::text(404, "404 page not found");
      // Recorded only when an answer exists. A request for an unknown path gets the 404 above and
      // does not add to the counts the tests check.
      seen_.push_back(request);
      return it->second;
    });
    // Port 0 lets the system pick a free port, which port() then reports.
    ASSERT_TRUE(server_.listen("127.0.0.1", 0));
    // serve() blocks until the server is closed, so it gets its own thread and its result waits in
    // the future.
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
    front_ = std::make_unique<fakes::TlsFront>(ca_.cert_file(), ca_.key_file(), server_.port());
    ASSERT_EQ(front_->error(), "");
  }
  // The front goes first because it forwards to the server. close() must come before get(): get()
  // waits for serve() to return, which would not happen while the server is open.
  void TearDown() override {
    front_.reset();
    server_.close();
    EXPECT_TRUE(serving_.get());
  }

  // Takes the path without a leading slash and stores it under the API prefix, as the handler
  // looks it up. A second call for the same path replaces the first answer.
  void answer(const std::string& path, int status, std::string body,
              std::string type = "application/json") {
    std::lock_guard lock(mu_);
    answers_["/api/v1/" + path] = HttpResponse{status, {{"Content-Type", type}}, std::move(body)};
  }
  // Returns a copy made under the lock, so a test can walk the list without holding the mutex.
  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  forgejoClient client() const { return {front_->host(), "o/r", "tok-123"}; }

  fakes::TestCa ca_;
  // Needs the path from ca_, so it must stay declared after it; members are built in this order
  // and destroyed in reverse.
  fakes::CertFileOverride trust_{ca_.ca_file()};
  HttpServer server_;
  std::future<Result<void>> serving_;
  // Held by pointer because it can be built only once the server's port is known.
  std::unique_ptr<fakes::TlsFront> front_;
  std::mutex mu_;  // guards answers_ and seen_
  std::map<std::string, HttpResponse> answers_;
  std::vector<HttpRequest> seen_;
};

TEST_F(ForgeClientTest, GetDecodesTheFirstValueAndSendsTheHeaders) {
  // The text after the first object is not valid JSON, so this passes only if get() stops reading
  // after one complete value.
  answer("repos/o/r/pulls/5", 200, R"({"head":{"ref":"feat"}} trailing {)");
  for (std::string path : {"repos/o/r/pulls/5", "/repos/o/r/pulls/5"}) {
    auto value = client().get(path);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ((*value)["head"]["ref"], "feat");
  }
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/repos/o/r/pulls/5");
    EXPECT_EQ(header_value(request.headers, "Authorization"), "token tok-123");
    EXPECT_EQ(header_value(request.headers, "Accept"), "application/json");
    EXPECT_EQ(header_value(request.headers, "Content-Type"), std::nullopt);
  }
}

// Runs each reply through both ways of reading and pins where they differ. get() accepts the 302
// and ignores data after the first value, while read_first() refuses both. In error texts get()
// keeps the body's whitespace and read_first() trims it: the 502 body loses its leading spaces and
// newline.
TEST_F(ForgeClientTest, StreamingAndReadFirstTellSuccessApart) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string get_error;         // empty: success
    std::string read_first_error;  // empty: success
  };
  const Case cases[] = {
      {"ok", 200, "[1]\n", "", ""},
      {"not found", 404, "{\"message\":\"not found\"}\n",
       "HTTP 404: {\"message\":\"not found\"}\n (repository o/r, URL https://*",
       "Forgejo returned HTTP 404: {\"message\":\"not found\"}"},
      {"server error, html", 502, "  <html>bad gateway</html>\n", "HTTP 502:   <html>bad gateway</html>\n",
       "Forgejo returned HTTP 502: <html>bad gateway</html>"},
      {"final redirect", 302, "[2]", "", "Forgejo returned HTTP 302: [2]"},
      {"empty success", 200, "", "*", "parsing response: *"},
      {"html success", 200, "<html></html>", "*", "parsing response: *"},
      {"trailing data", 201, "{} {}", "", "parsing response: *"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "case/" + std::to_string(n++);
    // Each row gets its own path, case/0, case/1 and so on, so no row can see another's answer.
    answer(path, c.status, c.body);
    auto got = client().get(path);
    auto response = client().http->send(newGetRequest(api_url(front_->host(), path), "t"));
    ASSERT_TRUE(response) << response.error().message();
    auto read = read_first(*response);
    // Success is turned into an empty string, so one comparison covers both outcomes of both
    // readers.
    for (auto [result, want, which] :
         {std::tuple{got.has_value() ? std::string() : got.error().message(), c.get_error, "get"},
          std::tuple{read.has_value() ? std::string() : read.error().message(), c.read_first_error,
                     "read_first"}}) {
      // A trailing "*" asks for a prefix match with at least one more character. A lone "*" thus
      // accepts any error but not success, whose text is empty.
      if (want.ends_with("*")) {
        EXPECT_TRUE(result.starts_with(want.substr(0, want.size() - 1)) &&
                    result.size() >= want.size())
            << c.name << " " << which << ": " << result;
      } else {
        EXPECT_EQ(result, want) << c.name << " " << which;
      }
    }
  }
}

TEST_F(ForgeClientTest, PostRequestsCarryTokenAndJsonHeaders) {
  answer("repos/o/r/actions/workflows/ci.yml/dispatches", 204, "");
  auto request = newPostRequest(
      api_url(front_->host(), client().repos_path() + "/actions/workflows/ci.yml/dispatches"),
      "tok-123", R"({"ref":"main"})");
  ASSERT_TRUE(request) << request.error().message();
  auto response = client().send_streaming(*request);
  ASSERT_TRUE(response) << response.error().message();
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"ref":"main"})");
  EXPECT_EQ(header_value(requests[0].headers, "Authorization"), "token tok-123");
  EXPECT_EQ(header_value(requests[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(header_value(requests[0].headers, "Accept"), "application/json");

  // The bracket is never closed, so the URL cannot be parsed and the request fails when built,
  // before anything is sent.
  EXPECT_FALSE(newPostRequest("https://[bad/x", "t", "{}"));
}

// Here an HTTP error status is not a failed call: the 403 comes back as a normal result with its
// body untouched, newline included, and the caller must look at the status. make() also drops the
// slashes at the end of the host.
TEST_F(ForgeClientTest, AdminClientReturnsRawAnswers) {
  answer("admin/users", 403, "{\"message\":\"forbidden\"}\n");
  answer("users/bot-1/tokens", 201, "{\"sha1\":\"abc\"}");
  auto admin = forgejoAdminClient::make(front_->host() + "//", "admin-tok");
  EXPECT_EQ(admin.baseURL, "https://" + front_->host());
  auto refused = admin.doRequest("GET", "/admin/users");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "{\"message\":\"forbidden\"}\n");
  auto created = admin.doBasicAuth("POST", "users/bot-1/tokens", "bot-1", "pw", "{}");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->status, 201);

  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_value(requests[0].headers, "Authorization"), "token admin-tok");
  EXPECT_EQ(header_value(requests[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(header_value(requests[0].headers, "Accept"), "application/json");
  // doBasicAuth sends the given user and password in place of the client's admin token.
  EXPECT_EQ(header_value(requests[1].headers, "Authorization"), "Basic Ym90LTE6cHc=");
  EXPECT_EQ(requests[1].body, "{}");
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

// A server that takes the request and never answers: the call ends once no
// byte has come for the stall limit (a small one here; commands use 60 s).
TEST(ForgeClientStall, AHangingServerEndsTheCall) {
  fakes::TestCa ca;
  fakes::ForgejoApi api(ca);
  ASSERT_EQ(api.error(), "");
  fakes::CertFileOverride trust(ca.ca_file());
  api.answer("GET", "/api/v1/repos/o/r/contents/.forgejo/workflows", {.hang = true});
  forgejoClient client{api.host(), "o/r", "t",
                       std::make_shared<HttpClient>(std::chrono::milliseconds(0), std::chrono::milliseconds(300))};
  auto listed = client.get(client.repos_path() + "/contents/.forgejo/workflows");
  // Without a working stall limit this test would hang instead of failing, since the fake sends
  // nothing.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Get \"https://" + api.host() +
                                          "/api/v1/repos/o/r/contents/.forgejo/workflows\": reading response: i/o timeout");
}

}  // namespace
}  // namespace tolvo
