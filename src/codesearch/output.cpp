/*
 * Renders decoded Sourcebot replies as plain text. Both functions build one string and return it,
 * leaving the printing to the caller, and both answer an empty result with a fixed sentence.
 */
#include "codesearch/output.hpp"

#include "base/text.hpp"

namespace tolvo {

std::string format_repo_list(const std::vector<sourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  // Names longer than 50 are not cut, so their URL starts further right.
  for (const auto& repo : repos) out += pad_right(repo.RepoName, 50) + "  " + repo.WebURL + "\n";
  return out;
}

std::string format_search_results(const sourcebotSearchResponse& response) {
  if (response.Files.empty()) return "No results.\n";
  std::string out = "# " + std::to_string(response.TotalMatchCount) + " match(es) across " +
                    std::to_string(response.FileCount) + " file(s)\n\n";
  for (const auto& file : response.Files) {
    out += "## " + file.FileName + "  [" + file.Repository + "]\n";
    if (!file.WebURL.empty()) out += "   " + file.WebURL + "\n";
    for (const auto& chunk : file.Chunks) {
      // A chunk is labelled by its first match, else by where its content starts.
      const std::int64_t line = chunk.MatchStartLines.empty() ? chunk.ContentStartLine : chunk.MatchStartLines.front();
      // The view trims the end without copying the chunk. Newlines inside stay, so just the first
      // line of a chunk carries the L label.
      std::string_view text = chunk.Content;
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      out += "   L" + std::to_string(line) + ": ";
      out += text;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

}  // namespace tolvo
