#!/usr/bin/env bash
# The program's main job, end to end, on loopback: a stand-in relay, a
# stand-in Forgejo and a stand-in Matrix homeserver, two slot worktrees each
# running `tolvo agent wakeup --all`, and `tolvo dispatcher run` routing
# "/claude" comments and "!claude" chat messages to them.
#
# Every process talks to 127.0.0.1 only. The dispatcher registers its LAN
# address with the relay, as it does in real use; the stand-in relay delivers
# every event to 127.0.0.1 on the registered port and path instead, so the LAN
# address never receives anything.
#
# Usage: tests/e2e/demo.sh [build-dir]. Exits 0 when every step turned out as
# expected, and non-zero with the reason otherwise. Leaves no process behind.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
tolvo="$build/tolvo"
fake="$build/tolvo-fake"
repo="quarnell/tolvo"
token="demo-token"
alice_token="demo-alice-token"
# The stand-in homeserver's own account (the dispatcher's) and alice's.
room='!dev:fake.test'
bot_mx_token="bench-token"
alice_mx_token="demo-alice-mx-token"

step() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
show() { sed 's/^/   | /'; }
# Token values in messages are masked, whatever carries them.
mask() { sed -E 's/("[a-z_]*token":")[^"]*"/\1***"/g'; }

work=""
pids=()
names=()
failed=0

die() {
  failed=1
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local i
  for i in "${!pids[@]}"; do
    kill -0 "${pids[$i]}" 2>/dev/null && kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for i in "${!pids[@]}"; do
    for _ in $(seq 100); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.02; done
    if kill -0 "${pids[$i]}" 2>/dev/null; then
      kill -KILL "${pids[$i]}" 2>/dev/null || true
    fi
    wait "${pids[$i]}" 2>/dev/null || true
  done
  if [[ -n "$work" && -d "$work" ]]; then
    if [[ $failed -ne 0 || $status -ne 0 ]]; then
      printf '\nlast lines of each process (%s):\n' "$work" >&2
      for f in "$work"/*.out "$work"/*.err "$work"/*.log; do
        [[ -s "$f" ]] || continue
        printf -- '-- %s\n' "${f##*/}" >&2
        tail -n 15 "$f" | mask | sed 's/^/   /' >&2
      done
    fi
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'die "interrupted"' INT TERM

# Polls a command until it succeeds; the limit only keeps a broken build from
# hanging the demo.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 500); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.02
  done
  die "timed out waiting for $what"
}

# Starts a background process with its output in $work/<name>.out and .err.
start() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && exec "$@") >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  names+=("$name")
}

pid_of() {
  local i
  for i in "${!names[@]}"; do [[ "${names[$i]}" == "$1" ]] && { echo "${pids[$i]}"; return; }; done
}

# Sends SIGTERM and waits for the exit status, which must be 0.
stop() {
  local name=$1 pid status=0
  pid=$(pid_of "$name")
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [[ $status -eq 0 ]] || die "$name exited with status $status after SIGTERM"
}

http() { curl --noproxy '*' -sS --max-time 10 "$@"; }
# What an operator sees: `tolvo dispatcher status`.
status_view() {
  note "tolvo dispatcher status:"
  "$tolvo" dispatcher status --dispatcher-port "$dispatcher_port" | show || die "dispatcher status failed"
}
get() { http --fail-with-body "$1"; }
post() { http --fail-with-body -H 'Content-Type: application/json' --data-binary "$2" "$1"; }

ready_url() { sed -n 's/^ready //p' "$work/$1.out" | head -n 1; }
is_ready() { [[ -n "$(ready_url "$1")" ]]; }
answers() { [[ "$(get "$1")" == "$2" ]]; }
has() { grep -qF -- "$2" "$1"; }
healthy() { get "$1/healthz"; }

# A forge comment event as the relay delivers it.
comment_event() {
  printf '{"event":"issue_comment","repo":"%s","issue":%d,"title":"%s","user":"alice","comment":"%s"}' \
    "$repo" "$1" "$2" "$3"
}

# alice writes a comment on the stand-in Forgejo with her own token: the
# dispatcher acts only on comments the forge shows.
forge_comment() {
  local answer
  answer=$(http --fail-with-body -H 'Content-Type: application/json' -H "Authorization: token $alice_token" \
    --data-binary "{\"body\":\"$2\"}" "$forgejo/api/v1/repos/$repo/issues/$1/comments") || die "the stand-in Forgejo refused alice's comment: $answer"
}

# Posts a comment event to the relay, which fans it out to every matching
# registration; checks that each registration took it.
relay_post() {
  local answer
  answer=$(post "$relay/event" "$1") || die "the relay refused the event: $answer"
  note "relay delivered it to: $(grep -o '"sent_to":"[^"]*"' <<<"$answer" | sed 's/"sent_to":"//; s/"$//' | paste -sd' ')"
  if grep -q '"status":0' <<<"$answer" || grep -Eq '"status":[^2]' <<<"$answer"; then
    die "a delivery failed: $answer"
  fi
}

# The slot object of `name` in a /slots answer.
slot_state() { grep -oE "\"$1\":\{\"Config\":\{[^}]*\},[^}]*\}" <<<"$2" || true; }
# The slot whose log holds a dispatch of issue `n`.
dispatched_to() {
  local s
  for s in tolvo-slot-1 tolvo-slot-2; do
    if grep -F '"event":"dispatch"' "$work/$s.log" 2>/dev/null | grep -qF "\"issue\":$1,"; then
      echo "$s"
      return 0
    fi
  done
  return 1
}
# The dispatcher has freed slot $1 at least twice.
freed_twice() { [[ $(grep -cF "dispatcher: slot $1 marked free" "$work/dispatcher.err") -ge 2 ]]; }
comment_seen() { grep -F "forgejo: comment on $repo#$1 " "$work/forgejo.out" | grep -qF -- "$2"; }
show_comment() { grep -F "forgejo: comment on $repo#$1 " "$work/forgejo.out" | grep -F -- "$2" | tail -n 1 | show; }

# --- build ------------------------------------------------------------------
if [[ ! -x "$tolvo" || ! -x "$fake" ]]; then
  step "Building tolvo and its stand-ins in $build"
  [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 2 --target tolvo tolvo-fake >/dev/null
fi
command -v curl >/dev/null || die "curl is needed (scripts/install-deps installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-demo.XXXXXX")
mkdir -p "$work/home" "$work/tolvo-slot-1" "$work/tolvo-slot-2"
# No real credentials: an empty home, and none of the token variables.
export HOME="$work/home"
# The settings of this machine play no part: flags and the build's defaults only.
export TOLVO_CONFIG=""
unset TOLVO_CREDENTIALS_PATH FORGEJO_TOKEN MATRIX_TOKEN MATRIX_BOT_TOKEN MATRIX_SYNC_TOKEN SOURCEBOT_TOKEN
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# --- stand-ins ----------------------------------------------------------------
step "Starting the stand-in relay, Forgejo and Matrix homeserver (loopback)"
start relay "$work" "$fake" relay
start forgejo "$work" "$fake" forgejo --repo "$repo" --user "alice=$alice_token"
start matrix "$work" "$fake" matrix --room "$room" --user "@alice:fake.test=$alice_mx_token"
wait_for "the stand-in relay" is_ready relay
wait_for "the stand-in Forgejo" is_ready forgejo
wait_for "the stand-in Matrix homeserver" is_ready matrix
relay=$(ready_url relay)
forgejo=$(ready_url forgejo)
matrix=$(ready_url matrix)
note "relay:   $relay (delivers events to 127.0.0.1 only)"
note "Forgejo: $forgejo"
note "Matrix:  $matrix (the dispatcher is @bot:fake.test; alice is @alice:fake.test)"

mapfile -t ports < <("$fake" free-port 3)
[[ ${#ports[@]} -eq 3 ]] || die "no free loopback ports"
slot_port=([1]="${ports[0]}" [2]="${ports[1]}")
dispatcher_port=${ports[2]}
dispatcher="http://127.0.0.1:$dispatcher_port"

# --- slots ----------------------------------------------------------------------
step "Starting a wakeup listener in each slot worktree: tolvo agent wakeup --all"
for n in 1 2; do
  s="tolvo-slot-$n"
  p=${slot_port[$n]}
  start "$s" "$work/$s" "$tolvo" agent wakeup --all --repo "$repo" --relay "$relay" \
    --url "http://127.0.0.1:$p/wakeup" --port "$p" --log-file "$work/$s.log" \
    --dispatcher-url "$dispatcher"
done
for n in 1 2; do
  s="tolvo-slot-$n"
  wait_for "$s's listener" healthy "http://127.0.0.1:${slot_port[$n]}"
  note "$s ($work/$s), listening on 127.0.0.1:${slot_port[$n]}:"
  show <"$work/$s.err"
  has "$work/$s.err" "registered: relay=$relay repo=$repo url=http://127.0.0.1:${slot_port[$n]}/wakeup" ||
    die "$s did not say it registered with the relay"
  answer=$(get "http://127.0.0.1:${slot_port[$n]}/healthz")
  [[ "$answer" == "{\"slot\":\"$s\",\"status\":\"ok\"}" ]] || die "$s answers /healthz with $answer"
done

# --- dispatcher -----------------------------------------------------------------
step "Starting the dispatcher with both slots and the chat loop: tolvo dispatcher run"
# The Matrix tokens come from the environment, as a service's environment file gives them.
start dispatcher "$work" env MATRIX_SYNC_TOKEN="$bot_mx_token" MATRIX_BOT_TOKEN="$bot_mx_token" \
  "$tolvo" dispatcher run --repo "$repo" --relay "$relay" \
  --port "$dispatcher_port" \
  --slot "tolvo-slot-1=http://127.0.0.1:${slot_port[1]}" \
  --slot "tolvo-slot-2=http://127.0.0.1:${slot_port[2]}" \
  --forgejo-url "$forgejo" --forgejo-token "$token" --state-file "$work/state.json" \
  --matrix-homeserver "$matrix"
wait_for "the dispatcher" healthy "$dispatcher"
wait_for "the dispatcher's listening line" has "$work/dispatcher.err" "dispatcher: listening on :$dispatcher_port"
wait_for "the dispatcher's first Matrix sync" has "$work/dispatcher.err" "matrix sync: initial sync complete"
mask <"$work/dispatcher.err" | show
has "$work/dispatcher.err" "dispatcher: registered wildcard with relay relay=$relay repo=$repo url=http://" ||
  die "the dispatcher did not register with the relay"
note "registrations the relay holds:"
get "$relay/registrations" | sed 's/},{/},\n{/g' | show

# --- first request --------------------------------------------------------------
step "Someone comments \"/claude fix the tests\" on issue 12; the relay delivers it"
forge_comment 12 "/claude fix the tests"
relay_post "$(comment_event 12 "Flaky integration tests" "/claude fix the tests")"
first=$(dispatched_to 12) || die "no slot received a dispatch for issue 12"
note "$first's WAKEUP log (the agent session follows this file; a listener registered"
note "for the whole repository also gets the comment itself, before or after the dispatch):"
grep '^WAKEUP ' "$work/$first.log" | mask | show
grep -F '"event":"dispatch"' "$work/$first.log" | grep -qF '"intent":"fix the tests"' ||
  die "the dispatch for issue 12 does not carry the intent"
wait_for "the acknowledgement on issue 12" comment_seen 12 "Picked up by **$first**"
note "the acknowledgement comment on issue 12 (the stand-in Forgejo shows only whether a token came):"
show_comment 12 "Picked up by **$first**"
comment_seen 12 "(with token): Picked up by **$first** — I'll get started on: fix the tests" ||
  die "the acknowledgement on issue 12 is not the expected text"
status_view
slots=$(get "$dispatcher/slots")
slot_state "$first" "$slots" | grep -qF '"status":"busy","assigned_issue":12,"assigned_repo":"quarnell/tolvo"' ||
  die "/slots does not show $first busy on issue 12"
if grep -qF "$token" <<<"$slots"; then die "/slots shows a token"; fi

# --- second request -------------------------------------------------------------
other=tolvo-slot-1
[[ "$first" == tolvo-slot-1 ]] && other=tolvo-slot-2
step "A second request on issue 13 while $first is busy: it goes to $other"
forge_comment 13 "/claude update the README"
relay_post "$(comment_event 13 "README is out of date" "/claude update the README")"
second=$(dispatched_to 13) || die "no slot received a dispatch for issue 13"
[[ "$second" == "$other" ]] || die "issue 13 went to $second, which is busy on issue 12"
grep -F '"event":"dispatch"' "$work/$second.log" | grep -F '"issue":13,' | mask | show
wait_for "the acknowledgement on issue 13" comment_seen 13 "Picked up by **$second**"
show_comment 13 "Picked up by **$second**"
status_view

# --- third request: queued ------------------------------------------------------
step "A third request on issue 14: every slot is busy, so it waits in the queue"
forge_comment 14 "/claude profile the start-up"
relay_post "$(comment_event 14 "Slow start-up" "/claude profile the start-up")"
busy="All slots are currently busy — your request has been queued and will be picked up when one becomes available."
wait_for "the queued acknowledgement on issue 14" comment_seen 14 "$busy"
show_comment 14 "$busy"
queue=$(get "$dispatcher/queue")
grep -qF '"issue":14,' <<<"$queue" || die "/queue does not hold issue 14"
grep -qF '"intent":"profile the start-up"' <<<"$queue" || die "/queue lost the intent of issue 14"
if dispatched_to 14 >/dev/null; then die "issue 14 reached a slot although every slot was busy"; fi
status_view

# --- stop ---------------------------------------------------------------------
step "Someone comments \"/claude stop\" on issue 12: $first stops and takes the queued issue 14"
forge_comment 12 "/claude stop"
relay_post "$(comment_event 12 "Flaky integration tests" "/claude stop")"
stop_line="WAKEUP {\"event\":\"stop\",\"issue\":12,\"repo\":\"$repo\"}"
wait_for "the stop message in $first's log" has "$work/$first.log" "$stop_line"
note "$first's log:"
grep -F "$stop_line" "$work/$first.log" | show
wait_for "the stop acknowledgement" comment_seen 12 "Stopping work on this issue."
show_comment 12 "Stopping work on this issue."
wait_for "the queue to drain" answers "$dispatcher/queue" "[]"
drained=$(dispatched_to 14) || die "issue 14 left the queue but reached no slot"
[[ "$drained" == "$first" ]] || die "issue 14 went to $drained, not to the freed $first"
grep -F '"event":"dispatch"' "$work/$drained.log" | grep -F '"issue":14,' | mask | show
wait_for "the acknowledgement on issue 14" comment_seen 14 "Picked up by **$drained**"
show_comment 14 "Picked up by **$drained**"
status_view
slots=$(get "$dispatcher/slots")
slot_state "$first" "$slots" | grep -qF '"assigned_issue":14,' || die "/slots does not show $first on issue 14"
slot_state "$second" "$slots" | grep -qF '"assigned_issue":13,' || die "/slots does not show $second on issue 13"
grep -qF '"queue_length":0' <<<"$slots" || die "/slots still counts a queue"
note "the dispatcher's log so far:"
grep -F 'dispatcher: ' "$work/dispatcher.err" | grep -vF -e 'registered wildcard' -e 'listening on' | mask | show

# --- the agent reports ----------------------------------------------------------
step "The agent in $second opens pull request 34, then says it is done"
"$tolvo" agent opened-pr 34 --slot "$second" --dispatcher-url "$dispatcher" | show ||
  die "agent opened-pr failed"
"$tolvo" agent done --slot "$second" --dispatcher-url "$dispatcher" | show || die "agent done failed"
wait_for "the dispatcher to free $second" has "$work/dispatcher.err" "dispatcher: slot $second marked free"
status_view

# --- chat -----------------------------------------------------------------------
step "alice writes \"!claude summarise the open issues\" in $room: it goes to the free $second"
event=$(MATRIX_TOKEN="$alice_mx_token" "$tolvo" matrix-send "$room" --homeserver "$matrix" \
  --body '!claude summarise the open issues') || die "alice's message was not sent"
note "alice: tolvo matrix-send (event $event)"
chat_dispatch() {
  grep -F '"event":"dispatch"' "$work/$second.log" | grep -F "\"matrix_room_id\":\"$room\"" |
    grep -qF '"intent":"summarise the open issues"'
}
wait_for "the chat request in $second's log" chat_dispatch
note "$second's WAKEUP log, the chat request (the agent answers in the room it names):"
grep -F '"event":"dispatch"' "$work/$second.log" | grep -F "\"matrix_room_id\":\"$room\"" | mask | show
grep -F "\"matrix_room_id\":\"$room\"" "$work/$second.log" | grep -qF '"user":"@alice:fake.test"' ||
  die "the chat request does not name alice"
status_view
"$tolvo" dispatcher status --dispatcher-port "$dispatcher_port" --json | grep -qF "\"room\":\"$room\"" ||
  die "dispatcher status does not show $second working for $room"

step "The agent in $second answers in the room, then says it is done"
event=$(MATRIX_TOKEN="$bot_mx_token" "$tolvo" matrix-send "$room" --homeserver "$matrix" \
  --body 'Two issues are open: #13 (README) and #14 (start-up).') || die "the agent's answer was not sent"
note "the agent: tolvo matrix-send, with the bot token its WAKEUP line carries (event $event)"
note "the room as alice reads it: tolvo matrix-read"
MATRIX_TOKEN="$alice_mx_token" "$tolvo" matrix-read "$room" --homeserver "$matrix" --limit 2 | show ||
  die "alice could not read the room"
"$tolvo" agent done --slot "$second" --dispatcher-url "$dispatcher" | show || die "agent done failed"
wait_for "the dispatcher to free $second again" freed_twice "$second"
status_view

# --- shutdown -----------------------------------------------------------------
step "SIGTERM to each listener: it stops, deregisters and frees its slot in the dispatcher"
for s in tolvo-slot-1 tolvo-slot-2; do
  stop "$s"
  note "$s:"
  sed -n '/^shutting down\.\.\.$/,$p' "$work/$s.err" | show
  lines=$(grep -xF -e "shutting down..." -e "deregistered" -e "notified dispatcher: slot=$s free" "$work/$s.err" | paste -sd'|')
  [[ "$lines" == "shutting down...|deregistered|notified dispatcher: slot=$s free" ]] ||
    die "$s did not shut down in order (saw: $lines)"
  wait_for "the dispatcher to free $s" has "$work/dispatcher.err" "dispatcher: slot $s marked free"
done
slots=$(get "$dispatcher/slots")
for s in tolvo-slot-1 tolvo-slot-2; do
  slot_state "$s" "$slots" | grep -qF '"status":"free"' || die "$s is not free in /slots after its listener stopped"
done
note "both slots are free in /slots"

step "SIGTERM to the dispatcher: it deregisters and closes at once"
stop dispatcher
sed -n '/dispatcher: shutting down\.\.\./,$p' "$work/dispatcher.err" | mask | show
has "$work/dispatcher.err" "dispatcher: shutting down..." || die "the dispatcher did not say it was shutting down"
if has "$work/dispatcher.err" "deregister failed"; then die "the dispatcher could not deregister"; fi
wait_for "the relay to drop every registration" answers "$relay/registrations" "[]"
note "the relay's registrations are now: $(get "$relay/registrations")"

stop relay
stop forgejo
stop matrix
for f in "$work"/*.out "$work"/*.err "$work"/*.log "$work/state.json"; do
  if [[ -f "$f" ]] && grep -qF "$token" "$f"; then die "the Forgejo token appears in ${f##*/}"; fi
done
if grep -qF "$bot_mx_token" "$work/dispatcher.err"; then die "the Matrix token appears in the dispatcher's log"; fi
step "Demo passed: every process stopped cleanly, and only 127.0.0.1 was used"
