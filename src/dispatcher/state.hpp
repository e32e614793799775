// The dispatcher's records: configured slots, their live state, queue entries,
// and the state file that carries assignments and the queue across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "model/records.hpp"

namespace tolvo {

// One configured slot (`--slot name=URL`, `--slot-token name=token`).
struct SlotConfig {
  std::string Name;
  std::string URL;    // listener base URL; "/wakeup" and "/healthz" are appended as is
  std::string Token;  // the slot's own Forgejo token; never written anywhere
  friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

inline constexpr std::string_view slot_free = "free";
inline constexpr std::string_view slot_busy = "busy";

// The live state of one slot.
struct slotState {
  SlotConfig Config;
  std::string Status{slot_free};
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;  // empty for work that came from Matrix
  std::string AssignedRoom;  // the chat room of work that came from Matrix
  Timestamp AssignedAt;
  std::int64_t OpenedPR = 0;
  // The forge's time of the latest comment that asked for this work; zero
  // when unknown. Only a stop written after it stops the work.
  Timestamp AssignedCommentAt;
};

// What an assignment does to the slot's OpenedPR.
enum class OpenedPrOnAssign {
  keep,   // new work: the slot still owns the pull request it opened earlier
  clear,  // the follow-up on that very pull request: its ownership is used up
};

// Marks the slot busy with the work of `event`: status busy, AssignedIssue,
// AssignedRepo and AssignedRoom from the event, AssignedAt now,
// AssignedCommentAt `comment_at`; OpenedPR as `opened_pr` says.
void mark_busy(slotState& slot, const wakeupEvent& event, OpenedPrOnAssign opened_pr,
               const Timestamp& comment_at = {});

// Why a slot became free.
enum class FreedBy {
  done,  // the slot said it finished (POST /slot/free)
  stop,  // the work was stopped (a stop command, its pull request closed)
};

// Marks the slot free: status free, AssignedIssue, AssignedRepo and
// AssignedRoom cleared.
// A slot that is done also loses AssignedAt but keeps OpenedPR, so that a
// later request about the pull request it opened comes back to it. A stopped
// slot keeps AssignedAt (the views still show when the stopped work began)
// and loses OpenedPR: a stop ends its claim on the pull request it opened.
void mark_free(slotState& slot, FreedBy reason);

// One request waiting for a free slot.
struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
  // When the request first queued; zero for entries saved before the
  // dispatcher kept it.
  Timestamp QueuedAt;
  // The forge's time of the comment that asked for it; zero when unknown.
  Timestamp CommentAt;
  friend bool operator==(const queuedWork&, const queuedWork&) = default;
};

// A slot as the state file keeps it (no configuration, no token).
struct persistedSlot {
  std::string status;
  std::int64_t assigned_issue = 0;
  std::string assigned_repo;
  std::string assigned_room;
  Timestamp assigned_at;
  std::int64_t opened_pr = 0;
  Timestamp assigned_comment_at;
  friend bool operator==(const persistedSlot&, const persistedSlot&) = default;
};

// The whole state file.
struct dispatcherState {
  std::map<std::string, persistedSlot> slots;
  std::vector<queuedWork> queue;
  // Comments acted on, by id, with when: a second delivery is a no-op.
  std::map<std::int64_t, Timestamp> acted_on;
  friend bool operator==(const dispatcherState&, const dispatcherState&) = default;
};

persistedSlot persist(const slotState& slot);

// {"evt": event, "intent": text, "queued_at": time}; a zero time is left out.
OrderedJson to_json(const queuedWork& work);
// The members of a slot in the state file and /slots: status, assigned_issue,
// assigned_repo, assigned_room, assigned_at, opened_pr (zero values left out,
// time always).
void append_slot_members(OrderedJson& object, const persistedSlot& slot);

// Two-space indentation, no trailing newline, an empty queue as null.
std::string encode_state(const dispatcherState& state);
// Unknown keys ignored, missing keys zero, key names matched without regard to
// case; wrong types and malformed times fail.
Result<dispatcherState> decode_state(std::string_view text);

}  // namespace tolvo
