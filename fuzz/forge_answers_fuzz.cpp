// The forge commands' answer readers, fed whatever a server might send: the
// issue, the comment list, a posted comment's id and the workflow listing,
// with the dates printed as the issue view prints them. The same bytes also
// go through the issue-number reader and the URL path escaping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "forge/client.hpp"
#include "forge/issues.hpp"
#include "forge/workflows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)tolvo::parse_issue_number(body);
  const std::string path = tolvo::repo_path(body);
  if (path.find('/') != path.rfind('/')) __builtin_trap();  // more than one separator

  tolvo::ClientResponse response{201, "201 Created", {}, std::string(body)};
  if (auto value = tolvo::read_first(response)) (void)tolvo::decode_comment_id(*value);

  auto value = tolvo::decode_first(body);
  if (!value) return 0;
  if (auto issue = tolvo::decode_issue(*value)) {
    (void)issue->CreatedAt.date();
    (void)issue->CreatedAt.hour_minute();
  }
  if (auto comments = tolvo::decode_issue_comments(*value)) {
    for (const auto& comment : *comments) {
      (void)comment.CreatedAt.date();
      (void)comment.CreatedAt.hour_minute();
    }
  }
  (void)tolvo::decode_workflow_files(*value);
  return 0;
}
