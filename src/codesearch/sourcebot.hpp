// The two calls of the Sourcebot HTTP API that the code search commands make,
// with the records they send and read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

struct sourcebotRepo {
  std::int64_t RepoID = 0;
  std::string RepoName;
  std::string RepoDisplayName;
  std::string CodeHostType;
  std::string WebURL;
  std::string IndexedAt;
};

struct sourcebotSearchRequest {
  std::string Query;
  std::vector<std::string> Repos;  // written only when non-empty
  int Matches = 0;                 // written only when not zero
};

struct sourcebotChunk {
  std::string Content;
  std::int64_t ContentStartLine = 0;
  std::vector<std::int64_t> MatchStartLines;  // one per match range
};

struct sourcebotFile {
  std::string FileName;  // fileName.text
  std::string Repository;
  std::string Language;
  std::string WebURL;
  std::vector<sourcebotChunk> Chunks;
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> Files;
  std::int64_t TotalMatchCount = 0;
  std::int64_t FileCount = 0;
};

// Each call gets its own client with this overall time limit.
HttpClient sourcebot_client();

std::string encode_search_request(const sourcebotSearchRequest& request);
Result<std::vector<sourcebotRepo>> parse_repo_list(std::string_view body);
Result<sourcebotSearchResponse> parse_search_response(std::string_view body);

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const HttpClient& http, std::string_view host,
                                                      std::string_view token);
Result<sourcebotSearchResponse> sourcebotSearch(const HttpClient& http, std::string_view host,
                                                std::string_view token, const sourcebotSearchRequest& request);

}  // namespace tolvo
