// Events are claims: the relay sends no credentials, and anyone who reaches
// /wakeup can post one. Before a /claude comment is acted on, the forge is
// asked whether that comment exists, by that author and with that command;
// before a closed pull request stops work, whether it is closed and since
// when. The dispatcher then acts on what the forge says, never on the event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "forge/issue_reads.hpp"
#include "model/records.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

struct ClaudeCommand;

// How far back the comments of an issue are listed: a delivery older than
// this is refused.
inline constexpr std::chrono::hours comment_window{1};
// How long acted-on comment ids are remembered: the listing window with room
// for a forge clock that runs behind ours.
inline constexpr std::chrono::hours acted_on_retention{2};

// A /claude comment as the forge shows it.
struct ConfirmedComment {
  std::int64_t id = 0;
  std::string author;
  std::string body;
  Timestamp created_at;
  std::string repo;   // the forge's spelling
  std::string title;  // of the issue
};

// Whether `command` is the same request as `other`: both stops, or the same
// intent.
bool same_command(const ClaudeCommand& command, const ClaudeCommand& other);

// The newest comment of `comments` not yet acted on whose author is `user`
// (without regard to case) and whose body gives `command`.
std::optional<issueComment> pick_comment(const std::vector<issueComment>& comments,
                                         std::string_view user, const ClaudeCommand& command,
                                         const std::function<bool(std::int64_t)>& acted_on);

class EventConfirmation {
 public:
  EventConfirmation(std::string base_url, std::string token, std::shared_ptr<const HttpClient> client);

  // The comment behind an "issue_comment" event with `command`, read from the
  // issue's comments of the last hour (beside the issue itself). Fails when
  // the forge cannot say, or shows no such comment.
  Result<ConfirmedComment> comment(const wakeupEvent& event, const ClaudeCommand& command,
                                   const std::function<bool(std::int64_t)>& acted_on) const;

  // When the pull request closed; nullopt while it is open.
  Result<std::optional<Timestamp>> pull_closed_at(const std::string& repo, std::int64_t number) const;

  // The clock `since` is computed from, replaceable by tests.
  std::function<Timestamp()> now = [] { return Timestamp::now(); };
  // Told how each question to the forge went: true, or false and why not.
  // Set before the first question.
  std::function<void(bool ok, const std::string& error)> on_forge_answer;

 private:
  // Tells on_forge_answer; passes `result` on.
  template <typename T>
  Result<T> told(Result<T> result) const {
    if (on_forge_answer) on_forge_answer(bool(result), result ? std::string() : result.error().message());
    return result;
  }

  const std::string base_url_;
  const std::string token_;
  const std::shared_ptr<const HttpClient> client_;
};

// The ids of comments acted on, with when; kept in the state file so that a
// delivery repeated after a restart is still recognised.
class ActedOnComments {
 public:
  bool contains(std::int64_t id) const { return ids_.contains(id); }
  // Records `id` at `now` unless it is already there; drops ids older than the
  // retention. False when the id was there.
  bool claim(std::int64_t id, const Timestamp& now);
  // Forgets `id` again: what it asked for was not saved.
  void release(std::int64_t id) { ids_.erase(id); }

  std::map<std::int64_t, Timestamp> entries() const { return ids_; }
  void restore(const std::map<std::int64_t, Timestamp>& entries) { ids_ = entries; }

 private:
  std::map<std::int64_t, Timestamp> ids_;
};


}  // namespace tolvo
