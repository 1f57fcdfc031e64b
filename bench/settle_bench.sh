#!/usr/bin/env bash
# Run: bench/settle_bench.sh [--base OLD_CLI] [preset] [tasks]
#      (release preset, 1,000 tasks by default; a few minutes under callgrind)
#
# The cost of a write as `.corvane` fills with names the program did not make: the instructions
# (callgrind) of a CLI `task update` with 0, 100 and 10,000 files named as copies of a damaged
# index ("index.db.damaged-<UTC time>") planted beside the index, each the median of 3 runs on a
# copy of one generated project, and its ratio to the run with none. Every take of the project
# lock lists `.corvane` to settle what a killed rebuild left there; a planted name must cost that
# listing's share and nothing more. With --base, OLD_CLI is measured the same way in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
base=""
if [[ "${1:-}" == "--base" ]]; then
  base="$2"
  shift 2
fi
preset="${1:-release}"
tasks="${2:-1000}"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target corvane-cli >/dev/null
cli="$PWD/build/$preset/apps/corvane-cli"

source bench/scratch_home.sh
source bench/load.sh

template="$work/template"
write_tasks "$template/tasks" "$tasks"
"$cli" init "$template" --name Settle --json >/dev/null

# The instructions of one `task update` of the project at $2 by the program $1.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$1" --project "$2" \
    task update T-00001 --title "$3" >/dev/null 2>"$work/valgrind.err"
  sed -n 's/^summary: //p' "$work/callgrind.out"
}

# The median of three updates with $2 planted names, by the program $1.
median_with_planted() {
  local project="$work/run"
  rm -rf "$project"
  cp -a "$template" "$project"
  awk -v dir="$project/.corvane" -v n="$2" 'BEGIN {
    for (i = 0; i < n; i++) {
      s = 1577836800 + i
      printf "" > sprintf("%s/index.db.damaged-%s", dir, strftime("%Y%m%dT%H%M%SZ", s, 1))
    }
  }'
  # The first command after the copy rebuilds the index for its new place; it is not counted.
  "$1" --project "$project" task update T-00001 --title warm >/dev/null 2>&1
  for run in 1 2 3; do instructions "$1" "$project" "run $run"; done | sort -n | sed -n 2p
}

for program in "$cli" ${base:+"$base"}; do
  echo "$program ($tasks tasks)"
  none=""
  for planted in 0 100 10000; do
    ir="$(median_with_planted "$program" "$planted")"
    none="${none:-$ir}"
    awk -v p="$planted" -v ir="$ir" -v none="$none" \
      'BEGIN { printf "  %6d planted names: %12d instructions  %.3f of none\n", p, ir, ir / none }'
  done
done
