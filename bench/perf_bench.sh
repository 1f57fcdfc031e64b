#!/usr/bin/env bash
# Prints the start-up, listing and rebuild figures side by side, whole-process medians and
# instruction counts (valgrind's callgrind, which machine noise does not move):
#   - `init` over the generated project of 10,000 tasks and 2,000 documents, against the raw floor
#     of a rebuild (reading every file and inserting the known rows in one transaction)
#   - `--json task list --limit 1000` on 10,000 tasks
#   - `--json task list --limit 1000` on 1,000 tasks against Taskwarrior's `task export` of the
#     same tasks (Debian's `taskwarrior`, with a throwaway rc file)
#   - `--version`, and `status` on 10,000 tasks
# Usage: bench/perf_bench.sh [--base OLD_CLI] [preset], default preset "release". With --base,
# every corvane-cli figure is also taken with that binary, in the same run. Installs taskwarrior
# and valgrind with apt when they are missing and it may; otherwise their columns are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

base=""
if [[ "${1:-}" == "--base" ]]; then
  base="$(realpath "$2")"
  shift 2
fi
preset="${1:-release}"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j2 --target corvane-cli corvane_bench_project >/dev/null
cli="$PWD/build/$preset/apps/corvane-cli"
tool="$PWD/build/$preset/bench/corvane_bench_project"

# Installs a Debian package when its program is missing, if this user may; true when present.
have() {
  local program="$1" package="$2"
  command -v "$program" >/dev/null && return 0
  if [[ "$(id -u)" == 0 ]] && command -v apt-get >/dev/null; then
    apt-get install -y -qq "$package" >/dev/null 2>&1 || true
  fi
  command -v "$program" >/dev/null
}
have hyperfine hyperfine || { echo "hyperfine is needed for the timings" >&2; exit 1; }
callgrind=yes
have valgrind valgrind || callgrind=""
taskwarrior=yes
have task taskwarrior || taskwarrior=""

source bench/scratch_home.sh

big="$work/p10k"
small="$work/p1k"
"$tool" generate "$big" 10000 2000
"$tool" generate "$small" 1000 0
"$cli" init "$small" --name Small --json >/dev/null

# The median of one command in milliseconds; `prepare` runs before each timed run.
median_ms() {
  local runs="$1" prepare="$2"
  shift 2
  local args=(--style none --shell=none --warmup 3 --runs "$runs" --export-json "$work/t.json")
  [[ -n "$prepare" ]] && args+=(--prepare "$prepare")
  hyperfine "${args[@]}" "$(printf '%q ' "$@")" >/dev/null
  sed -n 's/.*"median": \([0-9.e-]*\).*/\1/p' "$work/t.json" | head -1 | awk '{ printf "%.2f", $1 * 1000 }'
}

# Instructions of one whole run (extra valgrind options first, then --, then the command).
instructions() {
  [[ -z "$callgrind" ]] && { echo "-"; return; }
  local opts=()
  while [[ "$1" != "--" ]]; do opts+=("$1"); shift; done
  shift
  valgrind --tool=callgrind "${opts[@]}" --callgrind-out-file="$work/cg.out" "$@" \
    >/dev/null 2>"$work/cg.err"
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg.out" | tail -1
}

human() { [[ "$1" == "-" ]] && echo "-" || awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a != "-" && b != "-") printf "%.2fx", a / b; else print "-" }'; }
row() { printf '%-52s %12s %16s  %s\n' "$1" "$2" "$3" "${4:-}"; }

# The tasks of the small project, as Taskwarrior imports them.
if [[ -n "$taskwarrior" ]]; then
  mkdir -p "$work/tw/data"
  printf 'data.location=%s\nconfirmation=off\nverbose=nothing\n' "$work/tw/data" >"$work/tw/rc"
  "$tool" taskwarrior "$small" >"$work/tw/tasks.json"
  TASKRC="$work/tw/rc" task import "$work/tw/tasks.json" >/dev/null 2>&1
fi

reset_big="rm -rf $big/.corvane $big/project.json"
echo "preset $preset; medians of whole-process runs; instructions counted by callgrind"
row "figure" "median ms" "instructions" "goal"
for which in new ${base:+base}; do
  bin="$cli"
  label=""
  if [[ "$which" == base ]]; then
    bin="$base"
    label=" [base]"
  fi
  init_ms="$(median_ms 5 "$reset_big" "$bin" init "$big" --name Bench --json)"
  eval "$reset_big"
  init_ir="$(instructions -- "$bin" init "$big" --name Bench --json)"
  eval "$reset_big"
  "$bin" init "$big" --name Bench --json >/dev/null
  if [[ "$which" == new ]]; then
    floor_ms="$("$tool" floor "$big" 5)"
    floor_ir="$(instructions --collect-atstart=no '--toggle-collect=corvane::bench::raw_floor*' -- \
      "$tool" floor "$big" 1)"
  fi
  row "init, 10,000 tasks + 2,000 docs$label" "$init_ms" "$(human "$init_ir")"
  [[ "$which" == new ]] && row "  raw floor of the same rebuild" "$floor_ms" "$(human "$floor_ir")"
  row "  init / floor$label" "$(ratio "$init_ms" "$floor_ms")" "$(ratio "$init_ir" "$floor_ir")" \
    "within 1.5x"

  list=(--project "$big" --json task list --limit 1000)
  row "--json task list --limit 1000, 10,000 tasks$label" "$(median_ms 30 "" "$bin" "${list[@]}")" \
    "$(human "$(instructions -- "$bin" "${list[@]}")")" "under 50 M instructions"

  small_list=(--project "$small" --json task list --limit 1000)
  small_ms="$(median_ms 30 "" "$bin" "${small_list[@]}")"
  small_ir="$(instructions -- "$bin" "${small_list[@]}")"
  row "--json task list --limit 1000, 1,000 tasks$label" "$small_ms" "$(human "$small_ir")"
  if [[ -n "$taskwarrior" ]]; then
    export TASKRC="$work/tw/rc"
    tw_ms="$(median_ms 30 "" task export)"
    tw_ir="$(instructions -- task export)"
    unset TASKRC
    row "  task export (Taskwarrior), the same 1,000 tasks" "$tw_ms" "$(human "$tw_ir")"
    row "  corvane / Taskwarrior$label" "$(ratio "$small_ms" "$tw_ms")" \
      "$(ratio "$small_ir" "$tw_ir")" "at most 1.0x"
  else
    row "  task export (Taskwarrior)" "skipped" "skipped" "taskwarrior is not installed"
  fi

  row "--version$label" "$(median_ms 100 "" "$bin" --version)" \
    "$(human "$(instructions -- "$bin" --version)")" "under 1.5 M instructions"
  status=(--project "$big" --json status)
  row "--json status, 10,000 tasks$label" "$(median_ms 100 "" "$bin" "${status[@]}")" \
    "$(human "$(instructions -- "$bin" "${status[@]}")")" "under 3 M instructions"
  eval "$reset_big"
done
[[ -z "$callgrind" ]] && echo "valgrind is not installed: instruction counts skipped"
exit 0
