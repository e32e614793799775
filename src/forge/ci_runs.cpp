/*
 * Asks Forgejo for runs, tasks and pull requests and turns the JSON into plain structs. The list
 * calls share one route: a path built on repos_path, client.get, then decode_list, which opens the
 * envelope and hands its elements to decode_run or decode_task. On top of that, runsForPR merges
 * two lists and tasksForRun walks through pages. An error at any step ends the call, and what was
 * gathered before it is dropped.
 */
#include "forge/ci_runs.hpp"

#include <set>

#include "base/text.hpp"
#include "base/url_escape.hpp"

namespace tolvo {
namespace {

// The reads are not checked one by one: `read` holds on to an error, and the single test at the
// end keeps a half-filled run from being returned.
Result<workflowRun> decode_run(const OrderedJson& value) {
  auto reader = ObjectReader::of(value, "workflowRun");
  if (!reader) return fail(reader.error());
  workflowRun run;
  FieldReader read(*reader);
  read.integer("id", run.ID);
  read.integer("index_in_repo", run.IndexInRepo);
  read.text("prettyref", run.PrettyRef);
  read.text("title", run.Title);
  read.text("status", run.Status);
  read.text("event", run.Event);
  read.text("html_url", run.HTMLURL);
  read.time("created", run.Created);
  read.time("updated", run.Updated);
  if (read.error()) return fail(*read.error());
  return run;
}

Result<ciTask> decode_task(const OrderedJson& value) {
  auto reader = ObjectReader::of(value, "ciTask");
  if (!reader) return fail(reader.error());
  ciTask task;
  FieldReader read(*reader);
  read.integer("id", task.ID);
  read.integer("run_number", task.RunNumber);
  read.text("name", task.Name);
  read.text("head_branch", task.HeadBranch);
  read.text("status", task.Status);
  read.text("display_title", task.DisplayTitle);
  if (read.error()) return fail(*read.error());
  return task;
}

// Runs and tasks arrive under the same "workflow_runs" key, so only the element type, its name for
// the reader and its decoder differ. One element that does not decode fails the whole list.
template <class T, class Decode>
Result<std::vector<T>> decode_list(const OrderedJson& answer, std::string_view list_type, Decode decode_one) {
  auto reader = ObjectReader::of(answer, std::string(list_type) + "Response");
  if (!reader) return fail(reader.error());
  auto list = reader->array("workflow_runs", list_type);
  if (!list) return fail(list.error());
  std::vector<T> items;
  for (const auto& value : **list) {
    auto item = decode_one(value);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<std::vector<workflowRun>> get_runs(const forgejoClient& client, const std::string& path) {
  auto answer = client.get(path);
  if (!answer) return fail(answer.error());
  return decode_run_list(*answer);
}

}  // namespace

Result<std::vector<workflowRun>> decode_run_list(const OrderedJson& answer) {
  return decode_list<workflowRun>(answer, "workflowRun", decode_run);
}

Result<std::vector<ciTask>> decode_task_list(const OrderedJson& answer) {
  return decode_list<ciTask>(answer, "ciTask", decode_task);
}

// The whole ref is escaped as one query value, so a "&" in a branch name cannot start another
// parameter.
Result<std::vector<workflowRun>> runsForBranch(const forgejoClient& client, std::string_view branch) {
  return get_runs(client, client.repos_path() + "/actions/runs?ref=" +
                              escape_query_component("refs/heads/" + std::string(branch)) + "&limit=20");
}

// Two requests are needed because a pull request's own runs carry "#N" as their ref and not the
// branch. The result holds at most 20 + 50 = 70 runs, provided the server keeps to the limits, and
// is not sorted again after the merge.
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
    // The ref is compared first, so `seen` takes in only ids of this pull request. insert().second
    // is false for an id already listed, which tests and records it in one step; the run is moved
    // from only once accepted.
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

// The request does not filter by run, so the tasks are matched here, over at most 10 * 50 = 500 of
// them; a run further back gives an empty list. For run 862 the scan stops after a page whose last
// task belongs to run 761 or lower, since 862 - 100 = 762. That margin leaves room for tasks
// slightly out of order.
Result<std::vector<ciTask>> tasksForRun(const forgejoClient& client, std::int64_t index) {
  // page_size must equal the limit written into the URL below, or full pages would be taken for
  // the last one.
  constexpr int page_size = 50, max_pages = 10;
  std::vector<ciTask> found;
  for (int page = 1; page <= max_pages; ++page) {
    auto answer = client.get(client.repos_path() + "/actions/tasks?limit=50&page=" + std::to_string(page));
    if (!answer) return fail(answer.error());
    auto tasks = decode_task_list(*answer);
    if (!tasks) return fail(tasks.error());
    for (const auto& task : *tasks) {
      if (task.RunNumber == index) found.push_back(task);
    }
    // Has to come before the next test, because back() on an empty vector is undefined.
    if (tasks->empty()) break;
    // Newest first: a page that ends more than 100 runs back is past the run.
    // (In 128 bits: the index may sit at the bottom of the 64-bit range.)
    if (static_cast<__int128>(tasks->back().RunNumber) < static_cast<__int128>(index) - 100) break;
    // A short page is the last one. A last page of exactly 50 costs one more request, which then
    // comes back empty.
    if (tasks->size() < static_cast<std::size_t>(page_size)) break;
  }
  return found;
}

Result<std::string> prBranch(const forgejoClient& client, std::int64_t number) {
  auto answer = client.get(client.repos_path() + "/pulls/" + std::to_string(number));
  if (!answer) return fail(answer.error());
  auto pr = ObjectReader::of(*answer, "prResponse");
  if (!pr) return fail(pr.error());
  auto head = pr->object("head", "prHead");
  if (!head) return fail(head.error());
  return head->text("ref");
}

}  // namespace tolvo
