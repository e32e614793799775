#include "forge/ci_runs.hpp"

#include <set>

#include "base/text.hpp"
#include "base/url_escape.hpp"

namespace tolvo {
namespace {

std::string_view kind(const OrderedJson& value) {
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  return "null";
}

Result<Timestamp> time_member(const ObjectReader& reader, std::string_view key, std::string_view what) {
  const OrderedJson* value = reader.find(key);
  if (!value || value->is_null()) return Timestamp{};
  if (!value->is_string()) {
    return fail("json: cannot unmarshal " + std::string(kind(*value)) + " into Go struct field " +
                std::string(what) + "." + std::string(key) + " of type time.Time");
  }
  auto parsed = parse_rfc3339(value->get<std::string>());
  if (!parsed) return fail("parsing time " + quote(value->get<std::string>()) + ": " + parsed.error().message());
  return *parsed;
}

Result<workflowRun> decode_run(const OrderedJson& value) {
  auto reader = ObjectReader::of(value, "workflowRun");
  if (!reader) return fail(reader.error());
  workflowRun run;
  for (auto [key, field] : {std::pair{"id", &workflowRun::ID}, std::pair{"index_in_repo", &workflowRun::IndexInRepo}}) {
    auto number = reader->integer(key);
    if (!number) return fail(number.error());
    run.*field = *number;
  }
  for (auto [key, field] : {std::pair{"prettyref", &workflowRun::PrettyRef}, std::pair{"title", &workflowRun::Title},
                            std::pair{"status", &workflowRun::Status}, std::pair{"event", &workflowRun::Event},
                            std::pair{"html_url", &workflowRun::HTMLURL}}) {
    auto text = reader->text(key);
    if (!text) return fail(text.error());
    run.*field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"created", &workflowRun::Created}, std::pair{"updated", &workflowRun::Updated}}) {
    auto time = time_member(*reader, key, "workflowRun");
    if (!time) return fail(time.error());
    run.*field = *time;
  }
  return run;
}

Result<ciTask> decode_task(const OrderedJson& value) {
  auto reader = ObjectReader::of(value, "ciTask");
  if (!reader) return fail(reader.error());
  ciTask task;
  for (auto [key, field] : {std::pair{"id", &ciTask::ID}, std::pair{"run_number", &ciTask::RunNumber}}) {
    auto number = reader->integer(key);
    if (!number) return fail(number.error());
    task.*field = *number;
  }
  for (auto [key, field] : {std::pair{"name", &ciTask::Name}, std::pair{"head_branch", &ciTask::HeadBranch},
                            std::pair{"status", &ciTask::Status}, std::pair{"display_title", &ciTask::DisplayTitle}}) {
    auto text = reader->text(key);
    if (!text) return fail(text.error());
    task.*field = std::move(*text);
  }
  return task;
}

template <class T, class Decode>
Result<std::vector<T>> decode_list(const OrderedJson& answer, std::string_view list_type, Decode decode_one) {
  auto reader = ObjectReader::of(answer, std::string(list_type) + "Response");
  if (!reader) return fail(reader.error());
  std::vector<T> items;
  const OrderedJson* list = reader->find("workflow_runs");
  if (!list || list->is_null()) return items;
  if (!list->is_array()) {
    return fail("json: cannot unmarshal " + std::string(kind(*list)) + " into Go struct field " +
                std::string(list_type) + "Response.workflow_runs of type []" + std::string(list_type));
  }
  for (const auto& value : *list) {
    auto item = decode_one(value);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<std::vector<workflowRun>> get_runs(const forgejoClient& client, const std::string& path) {
  auto answer = client.get(path);
  if (!answer) return fail(answer.error());
  return decodeRunList(*answer);
}

}  // namespace

Result<std::vector<workflowRun>> decodeRunList(const OrderedJson& answer) {
  return decode_list<workflowRun>(answer, "workflowRun", decode_run);
}

Result<std::vector<ciTask>> decodeTaskList(const OrderedJson& answer) {
  return decode_list<ciTask>(answer, "ciTask", decode_task);
}

Result<std::vector<workflowRun>> runsForBranch(const forgejoClient& client, std::string_view branch) {
  return get_runs(client, client.repos_path() + "/actions/runs?ref=" +
                              escape_query_component("refs/heads/" + std::string(branch)) + "&limit=20");
}

Result<std::vector<workflowRun>> runsForPR(const forgejoClient& client, std::int64_t number,
                                           std::string_view branch) {
  auto branch_runs = runsForBranch(client, branch);
  if (!branch_runs) return fail(branch_runs.error());
  auto recent = get_runs(client, client.repos_path() + "/actions/runs?limit=50");
  if (!recent) return fail(recent.error());

  std::vector<workflowRun> runs = std::move(*branch_runs);
  std::set<std::int64_t> seen;
  for (const auto& run : runs) seen.insert(run.ID);
  const std::string pr_ref = "#" + std::to_string(number);
  for (auto& run : *recent) {
    if (run.PrettyRef == pr_ref && seen.insert(run.ID).second) runs.push_back(std::move(run));
  }
  return runs;
}

Result<workflowRun> runByIndex(const forgejoClient& client, std::int64_t index) {
  auto runs = get_runs(client, client.repos_path() + "/actions/runs?run_number=" + std::to_string(index) + "&limit=1");
  if (!runs) return fail(runs.error());
  if (runs->empty()) return fail("run " + std::to_string(index) + " not found");
  return std::move(runs->front());
}

Result<std::vector<ciTask>> tasksForRun(const forgejoClient& client, std::int64_t index) {
  constexpr int page_size = 50, max_pages = 10;
  std::vector<ciTask> found;
  for (int page = 1; page <= max_pages; ++page) {
    auto answer = client.get(client.repos_path() + "/actions/tasks?limit=50&page=" + std::to_string(page));
    if (!answer) return fail(answer.error());
    auto tasks = decodeTaskList(*answer);
    if (!tasks) return fail(tasks.error());
    for (const auto& task : *tasks) {
      if (task.RunNumber == index) found.push_back(task);
    }
    if (tasks->empty()) break;
    // Newest first: a page that ends more than 100 runs back is past the run.
    // (In 128 bits: the index may sit at the bottom of the 64-bit range.)
    if (static_cast<__int128>(tasks->back().RunNumber) < static_cast<__int128>(index) - 100) break;
    if (tasks->size() < static_cast<std::size_t>(page_size)) break;
  }
  return found;
}

Result<std::string> prBranch(const forgejoClient& client, std::int64_t number) {
  auto answer = client.get(client.repos_path() + "/pulls/" + std::to_string(number));
  if (!answer) return fail(answer.error());
  auto pr = ObjectReader::of(*answer, "prResponse");
  if (!pr) return fail(pr.error());
  const OrderedJson* head = pr->find("head");
  static const OrderedJson none;
  auto head_reader = ObjectReader::of(head ? *head : none, "prHead");
  if (!head_reader) return fail(head_reader.error());
  return head_reader->text("ref");
}

}  // namespace tolvo
