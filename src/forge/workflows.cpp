/*
 * Lists a repository's workflow files, starts one of them and prints the list as a table. A
 * listing is fetched through the client and decoded element by element, and the printer works on
 * the decoded records alone. Failures from the client or the decoder go back to the caller as a
 * Result.
 */
#include "forge/workflows.hpp"

#include "base/text.hpp"

namespace tolvo {

Result<std::vector<workflowFile>> decode_workflow_files(const OrderedJson& value) {
  auto list = array_of(value, "workflowFile");
  if (!list) return fail(list.error());
  std::vector<workflowFile> files;
  // One malformed element fails the whole listing, so a caller never gets a partial one.
  for (const auto& element : **list) {
    auto reader = ObjectReader::of(element, "workflowFile");
    if (!reader) return fail(reader.error());
    workflowFile file;
    FieldReader read(*reader);
    read.text("name", file.Name);
    read.text("path", file.Path);
    // Asked once after both fields, before the record is stored.
    if (read.error()) return fail(*read.error());
    files.push_back(std::move(file));
  }
  return files;
}

Result<std::vector<workflowFile>> listWorkflows(const forgejoClient& client) {
  auto value = client.get(client.repos_path() + "/contents/.forgejo/workflows");
  if (!value) return fail(value.error());
  return decode_workflow_files(*value);
}

Result<void> dispatchWorkflow(const forgejoClient& client, std::string_view file,
                              std::string_view ref) {
  // The file name is escaped to stay one path segment; the ref needs no such step because it
  // travels in the JSON body.
  const std::string url = api_url(client.host, client.repos_path() + "/actions/workflows/" +
                                                   escape_pchar_segment(file) + "/dispatches");
  auto request = newPostRequest(url, client.token, encode(Json{{"ref", std::string(ref)}}));
  if (!request) return fail(request.error());
  // Only the status counts: a success is not held up by its body.
  request->cut_body = CutBody::status_only;
  auto response = client.send_streaming(*request);
  if (!response) return fail(response.error());
  return ok();
}

void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files) {
  if (files.empty()) {
    out << "no workflows found\n";
    return;
  }
  out << pad_right("FILE", 40) << " PATH\n" << std::string(80, '-') << "\n";
  for (const auto& file : files) out << pad_right(file.Name, 40) << " " << file.Path << "\n";
}

}  // namespace tolvo
