// The dispatcher's records: configured slots, their live state, queue entries,
// and the state file that carries assignments and the queue across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// Whether the slot's listener answers as that slot. Known from the last call
// made to it; a slot not called yet counts as reachable.
enum class Reachable {
  yes,
  no,          // no answer, an error answer, or a refused dispatch
  wrong_slot,  // /healthz names another slot
};
std::string_view reachable_text(Reachable reachable);

// The live state of one slot.
struct slotState {
  SlotConfig Config;
  std::string Status{slot_free};
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;  // empty for work that came from Matrix
  std::string AssignedRoom;  // the chat room of work that came from Matrix
  Timestamp AssignedAt;
  std::int64_t OpenedPR = 0;
  // For the operator's view only, not saved: what the slot was asked to do,
  // and when it reported OpenedPR.
  std::string AssignedIntent;
  Timestamp OpenedPRAt;
  // The forge's time of the latest comment that asked for this work; zero
  // when unknown. Only a stop written after it stops the work.
  Timestamp AssignedCommentAt;
  Reachable reachable = Reachable::yes;  // runtime only, never saved
  std::string unreachable_why;            // the last failed call, while not reachable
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

// A message saved before it is sent and kept, pinned to its slot, until the
// slot has taken it or has definitely refused it; after a time-out or a
// restart it is sent again, with the same id, to that slot only.
struct inFlight {
  enum class Kind {
    assign,     // new work for a free slot
    pr_owner,   // a follow-up on the pull request the free slot opened
    follow_up,  // more for the slot's current work
    drain,      // a queue entry for a free slot
    stop,       // the stop message for the slot's work
  };
  std::string id;  // "dispatch_id" of a dispatch; empty for a stop
  Kind kind = Kind::assign;
  queuedWork work;  // the request (a stop: Evt's repo and issue)
  friend bool operator==(const inFlight&, const inFlight&) = default;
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
  std::optional<inFlight> in_flight;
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
// time always). The in-flight message is the state file's alone.
void append_slot_members(OrderedJson& object, const persistedSlot& slot);

// Two-space indentation, no trailing newline, an empty queue as null.
std::string encode_state(const dispatcherState& state);
// Unknown keys ignored, missing keys zero, key names matched without regard to
// case; wrong types and malformed times fail.
Result<dispatcherState> decode_state(std::string_view text);

}  // namespace tolvo
