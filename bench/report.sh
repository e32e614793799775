# Sourced by the bench scripts: budgets from bench/budgets, one line per
# figure, and the list of figures over budget.
#
#   figure LABEL VALUE UNIT PEER_LABEL PEER_VALUE COMPARED BUDGET [HOW]
#       prints the figure beside its peer, COMPARED (by default the ratio of
#       the two, HOW "x") and the budget named BUDGET, and remembers LABEL
#       when COMPARED breaks it. A figure without a peer passes "-" for
#       PEER_LABEL and PEER_VALUE and its own value as COMPARED.
#   over_budget_line
#       "over budget: a, b" or "over budget: none".
#   round_median FILE NAME DECIMALS
#       a figure measured in rounds (below).
# When BENCH_OVER_FILE is set, the labels over budget are appended to it as
# well (a script run by another shares its list).

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
over_budget=()

# budget NAME: "limit kind".
budget() {
  local line
  line=$(awk -v n="$1" '$1 == n { print $2, $3; exit }' "$bench_dir/budgets")
  [[ -n $line ]] || { echo "bench/budgets has no budget $1" >&2; exit 1; }
  echo "$line"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# round_median FILE NAME DECIMALS: the median, in ms, of the mean times of
# command NAME over the rounds of hyperfine CSV rows gathered in FILE.
round_median() {
  awk -F, -v n="$2" '$1 == n {print $4 * 1000}' "$1" | sort -n |
    awk -v d="$3" '{v[NR] = $1} END {printf "%.*f", d, v[int((NR + 1) / 2)]}'
}

figure() {
  local label=$1 value=$2 unit=$3 peer_label=$4 peer_value=$5 measured=$6 name=$7 how=${8:-x}
  local limit kind verdict=""
  read -r limit kind < <(budget "$name")
  local broken
  broken=$(awk -v r="$measured" -v l="$limit" -v k="$kind" \
    'BEGIN { if (r == "n/a") print 1; else if (k == "max") print (r > l) ? 1 : 0; else print (r < l) ? 1 : 0 }')
  if [[ $broken == 1 ]]; then
    verdict="  OVER"
    over_budget+=("$label")
    [[ -z ${BENCH_OVER_FILE:-} ]] || echo "$label" >>"$BENCH_OVER_FILE"
  fi
  local sign="<="
  [[ $kind == min ]] && sign=">="
  if [[ $peer_label == - ]]; then
    printf '  %-38s %10s %-6s %-42sbudget %s %s%s\n' "$label" "$value" "$unit" "" "$sign" "$limit" "$verdict"
  else
    printf '  %-38s %10s %-6s %-14s %10s   %6s %-4s   budget %s %s%s\n' "$label" "$value" "$unit" "$peer_label" \
      "$peer_value" "$measured" "$how" "$sign" "$limit" "$verdict"
  fi
}

over_budget_line() {
  local list=("${over_budget[@]}")
  if [[ -n ${BENCH_OVER_FILE:-} && -s $BENCH_OVER_FILE ]]; then mapfile -t list <"$BENCH_OVER_FILE"; fi
  if [[ ${#list[@]} -eq 0 ]]; then
    echo "over budget: none"
  else
    local joined
    joined=$(printf '%s, ' "${list[@]}")
    echo "over budget: ${joined%, }"
  fi
}
