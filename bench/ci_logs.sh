#!/usr/bin/env bash
# `tolvo ci logs --task N --logs` for a 200 MB log served by the kubectl
# stand-in, beside the floor `kubectl ... cat | zstd -d --stdout -` in the
# same run; and the peak resident memory. Usage: bench/ci_logs.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/report.sh"
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
tolvo="$build/tolvo"
work=$(mktemp -d /tmp/tolvo-bench-logs.XXXXXX)
# Where tolvo spools the log, for the spool alone below.
spool_file=${TMPDIR:-/tmp}/tolvo-bench-spool.$$
trap 'rm -rf "$work" "$spool_file"' EXIT

export PATH="$root/tests/fakes/bin:$PATH"
export FAKE_KUBECTL_DIR="$work"
export FORGEJO_TOKEN=bench-token HOME="$work"
task=1326
log_path=/data/gitea/actions_log/quarnell/tolvo/2e/$task.log.zst
mkdir -p "$work/pod$(dirname "$log_path")"

# 200 MB of CI-like lines that do not repeat exactly.
size_mb=${TOLVO_BENCH_LOG_MB:-200}
awk -v bytes=$((size_mb * 1000 * 1000)) 'BEGIN {
  n = 0; srand(7)
  while (n < bytes) {
    line = sprintf("2026-12-15T10:%02d:%02d.%06dZ step %d: compiling src/module_%d/file_%d.cpp -O2 -Wall [%08x]",
                   (n / 7) % 60, (n / 3) % 60, n % 1000000, n % 97, int(rand() * 500), int(rand() * 90), int(rand() * 4294967295))
    print line; n += length(line) + 1
  }
}' | zstd -q -3 -o "$work/pod$log_path"
compressed=$(stat -c %s "$work/pod$log_path")

# Both give the same bytes before anything is timed.
kubectl exec -n dev deployment/forgejo -c forgejo -- cat "$log_path" | zstd -d --stdout - >"$work/floor.out"
"$tolvo" ci logs --task $task --logs >"$work/tolvo.out"
cmp -s "$work/floor.out" "$work/tolvo.out" || { echo "ci logs output differs from the floor" >&2; exit 1; }
plain=$(stat -c %s "$work/floor.out")
rm -f "$work/floor.out" "$work/tolvo.out" "$work/calls"

rounds=${TOLVO_BENCH_ROUNDS:-15} runs=${TOLVO_BENCH_RUNS:-2}
echo "== ci logs --task N --logs: $((plain / 1000000)) MB log ($((compressed / 1000000)) MB compressed);" \
  "hyperfine, $rounds rounds of $runs runs (the median of the rounds' medians)"
# In rounds, every command in each (see the start-up figures in bench/run);
# a figure is the median of its rounds' medians. A run takes some 300 ms, and
# the pace of a busy two-core machine drifts over seconds: many short rounds
# (each command twice in each) let a slow stretch fall on all of them alike.
# Five rounds of three runs left the ratio anywhere from 0.85 to 1.26 for the
# same code. The check above has already read the log and both programs once.
: >"$work/logs.rounds"
for _ in $(seq "$rounds"); do
  hyperfine --style none --runs "$runs" --export-csv "$work/logs.csv" \
    -n floor "kubectl exec -n dev deployment/forgejo -c forgejo -- cat $log_path | zstd -d --stdout -" \
    -n tolvo "$tolvo ci logs --task $task --logs" \
    -n floor-pipe "kubectl exec -n dev deployment/forgejo -c forgejo -- cat $log_path | zstd -d --stdout - | cat >/dev/null" \
    -n tolvo-pipe "$tolvo ci logs --task $task --logs | cat >/dev/null" \
    -n tolvo-tmpfs "TMPDIR=/dev/shm $tolvo ci logs --task $task --logs" \
    -n spool "kubectl exec -n dev deployment/forgejo -c forgejo -- cat $log_path | zstd -d --stdout - >$spool_file;
              rm $spool_file" >/dev/null
  tail -n +2 "$work/logs.csv" >>"$work/logs.rounds"
done
median_ms() { round_median "$work/logs.rounds" "$1" 1; }
floor_ms=$(median_ms floor)
tolvo_ms=$(median_ms tolvo)
floor_pipe_ms=$(median_ms floor-pipe)
tolvo_pipe_ms=$(median_ms tolvo-pipe)
figure "ci logs, output to /dev/null" "$tolvo_ms" ms "kubectl|zstd" "$floor_ms" "$(ratio "$tolvo_ms" "$floor_ms")" \
  ci_logs_ratio
# Into a pipe the floor delivers while it decompresses, while tolvo holds the
# log back until zstd has finished (so a failure prints nothing).
printf '  %-38s %10s ms     %-14s %10s   %6s x      (no budget)\n' "ci logs, output to a pipe" "$tolvo_pipe_ms" \
  "kubectl|zstd" "$floor_pipe_ms" "$(ratio "$tolvo_pipe_ms" "$floor_pipe_ms")"

# What holding the whole log back costs by itself: the floor with zstd writing
# into a file where tolvo spools ($TMPDIR, else /tmp), which is then removed
# (its page cache freed), as tolvo's spool is when it closes. No tolvo in it.
spool_ms=$(median_ms spool)
printf '  %-38s %10s ms     %-14s %10s   %6s x      (no budget; tolvo against it %s x)\n' \
  "spool alone: kubectl|zstd >file; rm" "$spool_ms" "kubectl|zstd" "$floor_ms" "$(ratio "$spool_ms" "$floor_ms")" \
  "$(ratio "$tolvo_ms" "$spool_ms")"

# With $TMPDIR on a tmpfs the spooled log is held in memory (shared, not
# tolvo's own resident set) until it is printed.
printf '  %-38s %10s ms     %-14s %10s   %6s x      (no budget; holds %d MB of memory)\n' \
  "ci logs, TMPDIR on tmpfs" "$(median_ms tolvo-tmpfs)" "kubectl|zstd" "$floor_ms" \
  "$(ratio "$(median_ms tolvo-tmpfs)" "$floor_ms")" "$((plain / 1000000))"

# The largest resident set among tolvo and the processes it ran.
/usr/bin/time -f '%M' -o "$work/rss" "$tolvo" ci logs --task $task --logs >/dev/null
peak_mib=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/rss")
figure "ci logs, peak resident memory" "$peak_mib" MiB - - "$peak_mib" ci_logs_peak_mib
[[ -n ${BENCH_OVER_FILE:-} ]] || { echo; over_budget_line; }
