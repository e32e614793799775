#include "codesearch/sourcebot.hpp"

#include <chrono>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo {
namespace {

constexpr auto sourcebot_timeout = std::chrono::seconds(15);

Failure not_a(const OrderedJson& value, std::string_view what, std::string_view type) {
  return fail(std::string("json: cannot unmarshal ") + value.type_name() + " into Go struct field " +
              std::string(what) + " of type " + std::string(type));
}

// The array member `key` of `object` (nullptr when missing or null).
Result<const OrderedJson*> array_member(const ObjectReader& object, std::string_view key, std::string_view what,
                                        std::string_view type) {
  const OrderedJson* member = object.find(key);
  if (member == nullptr || member->is_null()) return static_cast<const OrderedJson*>(nullptr);
  if (!member->is_array()) return not_a(*member, what, type);
  return member;
}

// The nested object member `key`, read as a record named `what`.
Result<ObjectReader> object_member(const ObjectReader& object, std::string_view key, std::string_view what) {
  static const OrderedJson null_value;
  const OrderedJson* member = object.find(key);
  return ObjectReader::of(member ? *member : null_value, what);
}

Result<std::int64_t> line_number(const ObjectReader& object, std::string_view key, std::string_view what) {
  auto position = object_member(object, key, what);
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
  auto start = line_number(*object, "contentStart", "sourcebotPosition");
  if (!start) return fail(start.error());
  chunk.ContentStartLine = *start;
  auto ranges = array_member(*object, "matchRanges", "sourcebotChunk.matchRanges", "[]sourcebotRange");
  if (!ranges) return fail(ranges.error());
  if (*ranges) {
    for (const OrderedJson& item : **ranges) {
      auto range = ObjectReader::of(item, "sourcebotRange");
      if (!range) return fail(range.error());
      auto line = line_number(*range, "start", "sourcebotPosition");
      if (!line) return fail(line.error());
      chunk.MatchStartLines.push_back(*line);
    }
  }
  return chunk;
}

Result<sourcebotFile> file_from(const OrderedJson& value) {
  auto object = ObjectReader::of(value, "sourcebotFile");
  if (!object) return fail(object.error());
  sourcebotFile file;
  auto name = object_member(*object, "fileName", "sourcebotFileName");
  if (!name) return fail(name.error());
  auto path = name->text("text");
  if (!path) return fail(path.error());
  file.FileName = std::move(*path);
  for (auto [key, field] : {std::pair{"repository", &file.Repository}, std::pair{"language", &file.Language},
                            std::pair{"webUrl", &file.WebURL}}) {
    auto text = object->text(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  auto chunks = array_member(*object, "chunks", "sourcebotFile.chunks", "[]sourcebotChunk");
  if (!chunks) return fail(chunks.error());
  if (*chunks) {
    for (const OrderedJson& item : **chunks) {
      auto chunk = chunk_from(item);
      if (!chunk) return fail(chunk.error());
      file.Chunks.push_back(std::move(*chunk));
    }
  }
  return file;
}

// The body of a successful answer, or Sourcebot's refusal as an error.
Result<std::string> call(const HttpClient& http, ClientRequest request) {
  auto response = http.send(request);
  if (!response) return fail(response.error());
  if (response->status >= 300) {
    return fail("Sourcebot returned HTTP " + std::to_string(response->status) + ": " + trim(response->body));
  }
  return std::move(response->body);
}

}  // namespace

HttpClient sourcebot_client() { return HttpClient(sourcebot_timeout); }

std::string encode_search_request(const sourcebotSearchRequest& request) {
  OrderedJson body;
  body["query"] = request.Query;
  if (!request.Repos.empty()) body["repos"] = request.Repos;
  if (request.Matches != 0) body["matches"] = request.Matches;
  return encode(body);
}

Result<std::vector<sourcebotRepo>> parse_repo_list(std::string_view body) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  std::vector<sourcebotRepo> repos;
  if (value->is_null()) return repos;
  if (!value->is_array()) {
    return fail(std::string("json: cannot unmarshal ") + value->type_name() +
                " into Go value of type []sourcebotRepo");
  }
  repos.reserve(value->size());
  for (const OrderedJson& item : *value) {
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
  auto files = array_member(*object, "files", "sourcebotSearchResponse.files", "[]sourcebotFile");
  if (!files) return fail(files.error());
  if (*files) {
    for (const OrderedJson& item : **files) {
      auto file = file_from(item);
      if (!file) return fail(file.error());
      response.Files.push_back(std::move(*file));
    }
  }
  auto stats = object_member(*object, "stats", "sourcebotStats");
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
  request.url = "https://" + std::string(host) + "/api/repos";
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  auto body = call(http, std::move(request));
  if (!body) return fail(body.error());
  auto repos = parse_repo_list(*body);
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
  auto body = call(http, std::move(post));
  if (!body) return fail(body.error());
  auto response = parse_search_response(*body);
  if (!response) return fail_wrap("parsing response", response.error());
  return response;
}

}  // namespace tolvo
