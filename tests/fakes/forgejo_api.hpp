// A Forgejo REST API stand-in served over TLS on 127.0.0.1.
//
// It answers the issue, comment and workflow operations from data a test puts
// in, in the shapes of Forgejo's public API, and records every request as it
// came (method, raw target with its escapes, query, headers, body). A test can
// replace the answer of any method and path with a canned one (any status,
// JSON, HTML or empty body, or no answer at all), and can add handlers for
// further operations under a path prefix. Paths are matched on their decoded
// segments, so "o%2Fr" is one segment, not two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/recording_server.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/http_server.hpp"

namespace tolvo::fakes {

struct StandInComment {
  std::int64_t id = 0;
  std::string body;
  std::string login = "alice";
  std::string created_at = "2026-12-15T10:20:30Z";
};

struct StandInIssue {
  std::int64_t number = 0;
  std::string title;
  std::string state = "open";
  std::string body;
  std::string login = "alice";
  std::string created_at = "2026-12-15T10:20:30Z";
  std::vector<StandInComment> comments;
};

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers = {};  // more headers, such as Location
  bool hang = false;  // keep the request open, unanswered, until the stand-in stops
};

class ForgejoApi {
 public:
  // Serves at once with `ca`'s server certificate; error() says why it could not.
  explicit ForgejoApi(const TestCa& ca);
  ~ForgejoApi();
  ForgejoApi(const ForgejoApi&) = delete;
  ForgejoApi& operator=(const ForgejoApi&) = delete;

  const std::string& error() const { return error_; }
  // "127.0.0.1:PORT": the value of a command's --host.
  std::string host() const { return front_ ? front_->host() : std::string(); }

  // Data, by repository as owner/name (decoded).
  void add_issue(const std::string& repo, StandInIssue issue);
  // The entries of the repository's .forgejo/workflows directory; a repository
  // without a call here has no such directory (404).
  void set_workflows(const std::string& repo, std::vector<std::string> file_names);

  // The answer to every later request with this method and path (raw, without
  // the query), before any built-in operation.
  void answer(const std::string& method, const std::string& path, CannedAnswer canned);

  // A handler for requests whose raw path starts with `prefix` (longest prefix
  // first), tried before the built-in operations; returning nullopt passes
  // the request on.
  using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  void route(const std::string& prefix, Handler handler);

  // Every request so far, oldest first.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The comments posted so far on one issue.
  std::vector<StandInComment> comments(const std::string& repo, std::int64_t issue) const;
  // Dispatched workflows as "file@ref", in order.
  std::vector<std::string> dispatches() const;

 private:
  HttpResponse serve(const HttpRequest& request);
  std::optional<HttpResponse> builtin(const HttpRequest& request,
                                      const std::vector<std::string>& segments);

  std::string error_;
  std::unique_ptr<TlsFront> front_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::int64_t>, StandInIssue> issues_;
  std::map<std::string, std::vector<std::string>> workflows_;
  std::map<std::pair<std::string, std::string>, CannedAnswer> canned_;
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::string> dispatches_;
  std::int64_t next_comment_id_ = 1000;
  RecordingServer server_;  // last: its connection threads end before the state they use
};

}  // namespace tolvo::fakes
