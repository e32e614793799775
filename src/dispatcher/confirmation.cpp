#include "dispatcher/confirmation.hpp"

#include <chrono>
#include <future>
#include <utility>

#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "platform/handler_pool.hpp"

namespace tolvo {

bool same_command(const ClaudeCommand& command, const ClaudeCommand& other) {
  if (!command.found || !other.found) return false;
  if (command.stop || other.stop) return command.stop == other.stop;
  return command.intent == other.intent;
}

std::optional<issueComment> pick_comment(const std::vector<issueComment>& comments,
                                         std::string_view user, const ClaudeCommand& command,
                                         const std::function<bool(std::int64_t)>& acted_on) {
  std::optional<issueComment> newest;
  std::optional<SysTime> newest_at;
  for (const auto& comment : comments) {
    if (!equal_fold(comment.User.login, user) || acted_on(comment.ID)) continue;
    if (!same_command(parseClaudeCommand(comment.Body), command)) continue;
    auto created = parse_rfc3339(comment.CreatedAt.text);
    const std::optional<SysTime> at = created ? created->at : std::nullopt;
    // Ties in time go to the higher id: the forge numbers comments in order.
    if (!newest || at > newest_at || (at == newest_at && comment.ID > newest->ID)) {
      newest = comment;
      newest_at = at;
    }
  }
  return newest;
}

namespace {

// Threads for the reads made beside another; they stay a while after a read.
HandlerPool& reads_beside() {
  static auto* pool = new HandlerPool(16);  // never destroyed: threads may outlive main
  return *pool;
}

}  // namespace

EventConfirmation::EventConfirmation(std::string base_url, std::string token,
                                     std::shared_ptr<const HttpClient> client)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)) {}

Result<ConfirmedComment> EventConfirmation::comment(
    const wakeupEvent& event, const ClaudeCommand& command,
    const std::function<bool(std::int64_t)>& acted_on) const {
  const ForgeReader forge{base_url_, token_, client_.get()};
  Timestamp since = now();
  if (since.at) *since.at -= comment_window;

  // The issue is read beside the listing, on a thread kept from earlier reads:
  // starting one costs about as much as the read. The task owns copies of all
  // it uses.
  auto issue_read = std::make_shared<std::promise<Result<issueHeader>>>();
  auto issue_answer = issue_read->get_future();
  reads_beside().submit(nullptr, [issue_read, forge, client = client_, repo = event.repo, number = event.issue] {
    issue_read->set_value(get_issue_header(forge, repo, number));
  });
  auto comments = list_issue_comments_since(forge, event.repo, event.issue, since);
  // A read that no thread took up in its own time limit (none could be
  // started) is made here.
  const auto limit = client_->timeout().count() > 0 ? client_->timeout() + std::chrono::seconds(1)
                                                     : std::chrono::milliseconds(std::chrono::minutes(1));
  auto issue = issue_answer.wait_for(limit) == std::future_status::ready
                   ? issue_answer.get()
                   : get_issue_header(forge, event.repo, event.issue);
  if (!comments) return told<ConfirmedComment>(fail_wrap("listing the issue's comments", comments.error()));
  if (!issue) return told<ConfirmedComment>(fail_wrap("reading the issue", issue.error()));
  (void)told<void>(ok());

  auto picked = pick_comment(*comments, event.user, command, acted_on);
  if (!picked) return fail("the forge shows no such comment by this user in the last hour");
  auto created = parse_rfc3339(picked->CreatedAt.text);
  ConfirmedComment confirmed;
  confirmed.id = picked->ID;
  confirmed.author = std::move(picked->User.login);
  confirmed.body = std::move(picked->Body);
  confirmed.created_at = created ? *created : Timestamp{};
  confirmed.repo = issue->repo.empty() ? event.repo : std::move(issue->repo);
  confirmed.title = std::move(issue->title);
  return confirmed;
}

Result<std::optional<Timestamp>> EventConfirmation::pull_closed_at(const std::string& repo,
                                                                   std::int64_t number) const {
  auto pull = get_pull_request_state(ForgeReader{base_url_, token_, client_.get()}, repo, number);
  if (!pull) return told<std::optional<Timestamp>>(fail_wrap("reading the pull request", pull.error()));
  (void)told<void>(ok());
  if (!equal_fold(pull->state, "closed")) return std::optional<Timestamp>();
  // A closed pull request without a time would stop everything; say so instead.
  if (pull->closed_at.is_zero()) return fail("reading the pull request: closed without a closed_at");
  return std::optional<Timestamp>(pull->closed_at);
}

bool ActedOnComments::claim(std::int64_t id, const Timestamp& now) {
  if (now.at) {
    const SysTime oldest = *now.at - acted_on_retention;
    std::erase_if(ids_, [&](const auto& entry) { return !entry.second.at || *entry.second.at < oldest; });
  }
  return ids_.emplace(id, now).second;
}

}  // namespace tolvo
