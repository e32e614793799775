#include "forge/workflows.hpp"

#include "base/text.hpp"

namespace tolvo {

Result<std::vector<workflowFile>> decode_workflow_files(const OrderedJson& value) {
  std::vector<workflowFile> files;
  if (value.is_null()) return files;
  if (!value.is_array()) {
    return fail("json: cannot unmarshal " + std::string(value.type_name()) +
                " into Go value of type []workflowFile");
  }
  for (const auto& element : value) {
    auto reader = ObjectReader::of(element, "workflowFile");
    if (!reader) return fail(reader.error());
    auto name = reader->text("name");
    if (!name) return fail(name.error());
    auto path = reader->text("path");
    if (!path) return fail(path.error());
    files.push_back({std::move(*name), std::move(*path)});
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
  const std::string url = api_url(client.host, client.repos_path() + "/actions/workflows/" +
                                                   escape_pchar_segment(file) + "/dispatches");
  auto request = newPostRequest(url, client.token, encode(Json{{"ref", std::string(ref)}}));
  if (!request) return fail(request.error());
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
