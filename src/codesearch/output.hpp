// What the code search commands print.
#pragma once

#include <string>
#include <vector>

#include "codesearch/sourcebot.hpp"

namespace tolvo {

// One "%-50s  %s" line per repository, or "No repositories indexed.".
std::string format_repo_list(const std::vector<sourcebotRepo>& repos);
// The match summary and one block per file, or "No results.".
std::string format_search_results(const sourcebotSearchResponse& response);

}  // namespace tolvo
