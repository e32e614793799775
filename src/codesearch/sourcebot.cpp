/*
 * Lists repositories and searches code over HTTPS, turning JSON replies into plain records. Both
 * calls build a request with a bearer token, get the body through body_of_success and hand it to a
 * parser; for a search, parsing goes down from response to file to chunk to line number. Decoding
 * stops at the first value of the wrong shape and that error travels up, so callers get a whole
 * result or none.
 */
#include "codesearch/sourcebot.hpp"

#include <chrono>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo {
namespace {

constexpr auto sourcebot_timeout = std::chrono::seconds(15);

// A position is an object of its own: {"start":{"lineNumber":4}} read with the key "start" gives
// 4.
Result<std::int64_t> line_number(const ObjectReader& object, std::string_view key) {
  auto position = object.object(key, "sourcebotPosition");
  if (!position) return fail(position.error());
  return position->integer("lineNumber");
}

Result<sourcebotChunk> chunk_from(const OrderedJson& value) {
  auto object = ObjectReader::of(value, "sourcebotChunk");
  if (!object) return fail(object.error());
  sourcebotChunk chunk;
  auto content = object->text("content");
  if (!content) return fail(content.error());
  chunk.Content = std::move(*content);
  auto start = line_number(*object, "contentStart");
  if (!start) return fail(start.error());
  chunk.ContentStartLine = *start;
  auto ranges = object->array("matchRanges", "sourcebotRange");
  if (!ranges) return fail(ranges.error());
  // Start lines keep the order of the ranges, as the printed label is taken from the first. An
  // empty list leaves none, and the label falls back to ContentStartLine.
  for (const OrderedJson& item : **ranges) {
    auto range = ObjectReader::of(item, "sourcebotRange");
    if (!range) return fail(range.error());
    auto line = line_number(*range, "start");
    if (!line) return fail(line.error());
    chunk.MatchStartLines.push_back(*line);
  }
  return chunk;
}

Result<sourcebotFile> file_from(const OrderedJson& value) {
  auto object = ObjectReader::of(value, "sourcebotFile");
  if (!object) return fail(object.error());
  sourcebotFile file;
  auto name = object->object("fileName", "sourcebotFileName");
  if (!name) return fail(name.error());
  auto path = name->text("text");
  if (!path) return fail(path.error());
  file.FileName = std::move(*path);
  // Pairing a key with the address of its field lets one loop decode and check the three texts.
  // The pointers lead into the local file, which outlives the loop.
  for (auto [key, field] : {std::pair{"repository", &file.Repository}, std::pair{"language", &file.Language},
                            std::pair{"webUrl", &file.WebURL}}) {
    auto text = object->text(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  auto chunks = object->array("chunks", "sourcebotChunk");
  if (!chunks) return fail(chunks.error());
  // One bad chunk fails the whole file, and through parse_search_response the whole reply.
  for (const OrderedJson& item : **chunks) {
    auto chunk = chunk_from(item);
    if (!chunk) return fail(chunk.error());
    file.Chunks.push_back(std::move(*chunk));
  }
  return file;
}


}  // namespace

HttpClient sourcebot_client() { return HttpClient(sourcebot_timeout); }

std::string encode_search_request(const sourcebotSearchRequest& request) {
  // Members are written in the order they are added here, so the query comes first.
  OrderedJson body;
  body["query"] = request.Query;
  if (!request.Repos.empty()) body["repos"] = request.Repos;
  // Zero leaves the limit out, but a negative number is passed on: -2 gives "matches":-2.
  if (request.Matches != 0) body["matches"] = request.Matches;
  return encode(body);
}

Result<std::vector<sourcebotRepo>> parse_repo_list(std::string_view body) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  auto list = array_of(*value, "sourcebotRepo");
  if (!list) return fail(list.error());
  std::vector<sourcebotRepo> repos;
  repos.reserve((*list)->size());
  // A single malformed entry fails the list, and the repositories gathered so far are dropped.
  for (const OrderedJson& item : **list) {
    auto object = ObjectReader::of(item, "sourcebotRepo");
    if (!object) return fail(object.error());
    sourcebotRepo repo;
    auto id = object->integer("repoId");
    if (!id) return fail(id.error());
    repo.RepoID = *id;
    for (auto [key, field] : {std::pair{"repoName", &repo.RepoName},
                              std::pair{"repoDisplayName", &repo.RepoDisplayName},
                              std::pair{"codeHostType", &repo.CodeHostType}, std::pair{"webUrl", &repo.WebURL},
                              std::pair{"indexedAt", &repo.IndexedAt}}) {
      auto text = object->text(key);
      if (!text) return fail(text.error());
      *field = std::move(*text);
    }
    repos.push_back(std::move(repo));
  }
  return repos;
}

Result<sourcebotSearchResponse> parse_search_response(std::string_view body) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  auto object = ObjectReader::of(*value, "sourcebotSearchResponse");
  if (!object) return fail(object.error());
  sourcebotSearchResponse response;
  // A reply without "files" parses as an empty list, which prints as no results.
  auto files = object->array("files", "sourcebotFile");
  if (!files) return fail(files.error());
  for (const OrderedJson& item : **files) {
    auto file = file_from(item);
    if (!file) return fail(file.error());
    response.Files.push_back(std::move(*file));
  }
  // The totals come from the reply's stats and are not counted from Files. A reply without stats
  // leaves both at zero.
  auto stats = object->object("stats", "sourcebotStats");
  if (!stats) return fail(stats.error());
  auto total = stats->integer("totalMatchCount");
  if (!total) return fail(total.error());
  auto count = stats->integer("fileCount");
  if (!count) return fail(count.error());
  response.TotalMatchCount = *total;
  response.FileCount = *count;
  return response;
}

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const HttpClient& http, std::string_view host,
                                                      std::string_view token) {
  ClientRequest request;
  // The host must be a bare hostname, as the scheme and path are added here.
  request.url = "https://" + std::string(host) + "/api/repos";
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  auto body = body_of_success(http, std::move(request), "Sourcebot");
  if (!body) return fail(body.error());
  auto repos = parse_repo_list(*body);
  // The prefix tells a reply that could not be decoded from a request that failed, whose error is
  // passed on without it.
  if (!repos) return fail_wrap("parsing response", repos.error());
  return repos;
}

Result<sourcebotSearchResponse> sourcebotSearch(const HttpClient& http, std::string_view host,
                                                std::string_view token, const sourcebotSearchRequest& request) {
  ClientRequest post;
  post.method = "POST";
  post.url = "https://" + std::string(host) + "/api/search";
  post.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = encode_search_request(request);
  auto body = body_of_success(http, std::move(post), "Sourcebot");
  if (!body) return fail(body.error());
  auto response = parse_search_response(*body);
  if (!response) return fail_wrap("parsing response", response.error());
  return response;
}

}  // namespace tolvo
