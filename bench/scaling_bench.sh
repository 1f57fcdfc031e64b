#!/usr/bin/env bash
# Run: bench/scaling_bench.sh            (release preset; about 55 minutes on a busy shared
#                                          machine, most of it writing the 50,000 audit entries
#                                          through real updates)
#      bench/scaling_bench.sh --base OLD_CLI [preset]   also takes every figure with OLD_CLI
#
# Prints the figures that show whether a command's cost follows its answer or the project's size,
# on generated projects of 1,000, 10,000 and 100,000 tasks (a tenth as many documents), counted
# by callgrind (instructions) and GNU time (peak resident memory):
#   1. `task list --priority medium --tag cache` and the filter-only `search "tag:cache
#      priority:medium"` at 10k and 100k: instructions, peak RSS and the 100k/10k ratio (the
#      generator draws tags from a fixed word list; "cache" is one of them)
#   2. MCP `task.update`: instructions per call of 20 calls in a row in one session, at 1k and
#      100k, and their ratio; on the fresh 10k project, the median and the most expensive of
#      1,000 updates in a row counted call by call, and the bytes the next 1,000 write to the
#      index's write-ahead log (counted by strace); and an MCP one-word search (limit 20) before
#      and after 10,000 and 20,000 single updates, each 10,000 in one session, and after 50,000
#      (the 20,000 of 5 and 10,000 more, after 8)
#   3. `search cache` with the default limit: peak RSS at 100k, instructions at 10k and 100k; and
#      the MCP one-word search with limit 20: instructions per call and the session's peak RSS
#   4. MCP `task.list_by_epic`: instructions per listed task at 10k, and the part of them spent
#      reading and parsing the task files, and parsing alone
#   5. MCP `task.read` and `task.activity` on the 10k project with an empty audit log and with
#      40,000 entries, written by real `task.update` calls of other tasks (the 20,000 of goal 2
#      and 20,000 more); eatmydata, when installed, spares those writes the waits for the disk
#   6. The full rebuild (`init` over the generated files): bytes written to SQLite's temporary
#      files and to the write-ahead log at 10k and 100k (strace), and the rebuild of 10,000 tasks
#      and 2,000 documents against a raw floor run in turn with it (every file read and its text
#      inserted into one full-text table in one transaction): median wall time of 5 runs, and
#      instructions
#   7. The cost every command pays: `status`, `task show`, and the CLI's `task create`, `task
#      update` (a title; and a status with a priority), `task comment add`, `task delete`,
#      `template new-task`, `doc update`, `doc delete` and `template new-doc` at 10k
#      (instructions); pwrite64 calls per MCP `task.update`, over 200 updates in one session at
#      1k; and instructions per MCP `task.update` and `task.delete`, 200 of each in one session on
#      a fresh copy of the 10k project
#  10. Reads: `graph` and `template list` at 10k and `status` at 100k (instructions)
# With --base, the figures of 6, 7 and 10 are also given as ratios of this tree's to the base's,
# and the outputs of 10 are compared.
#   8. MCP `audit.list`, a 50-row page at those 40,000 entries: unfiltered, by actor and by
#      operation (every entry matches both, so the pages hold the same rows)
#  10. A busy task's activity (alone with --activity): an epic of 20 tasks whose files hold about
#      40 KB, updated in turns (a title, or now and then only the order, which leaves no change)
#      with a comment now and then; MCP `task.activity` and `epic.activity` with limit 50 (and a
#      page at offset 100) once each task has 50 entries and again at 1,000, and after a rebuild;
#      with --base, the entries are written by the other program, whose replies this tree's
#      program must give byte for byte once it has brought the index up to date
#   9. A busy task: MCP `task.read` and `resources/read` (per call) and `task show` (whole run) of
#      a task before and after 1,000 title updates that never change its status, and the MCP read
#      again after a rebuild; with --base, also of two busy tasks whose entries the base program
#      wrote (one status change among the 1,000 of the second), read by this tree's program once
#      it has brought that index up to date, whose replies (and audit.list pages of those entries,
#      filtered or not) must equal the base program's
# An MCP figure is the instructions of a session with the calls less those of a session that only
# initializes, divided by the calls. Each program measured gets fresh copies of the projects.
set -euo pipefail
cd "$(dirname "$0")/.."

only=""
if [[ "${1:-}" == "--activity" ]]; then
  only=activity
  shift
fi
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
for program in valgrind /usr/bin/time strace; do
  command -v "$program" >/dev/null || { echo "$program is needed" >&2; exit 1; }
done
# The audit log is written by real updates; none of them needs to reach the disk.
no_sync=()
if command -v eatmydata >/dev/null; then no_sync=(eatmydata); fi

source bench/scratch_home.sh

echo "generating the projects"
sizes=(1000 10000 100000)
if [[ -n "$only" ]]; then sizes=(1000); fi
for size in "${sizes[@]}"; do
  "$tool" generate "$work/files-$size" "$size" "$((size / 10))"
done
if [[ -z "$only" ]]; then "$tool" generate "$work/files-floor" 10000 2000; fi

# Instructions of one whole run: the command, with standard input from $stdin (default none).
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" <"${stdin:-/dev/null}" \
    >/dev/null 2>"$work/cg.err"
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg.out" | tail -1
}

# Peak resident memory of one whole run, in KiB; standard input from $stdin (default none).
peak_kib() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 <"${stdin:-/dev/null}"
  tail -1 "$work/rss"
}

human() { awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }
kilo() { awk -v n="$1" 'BEGIN { printf "%.1f K", n / 1e3 }'; }
mib() { awk -v n="$1" 'BEGIN { printf "%.1f MB", n / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
row() { printf '%-58s %14s %12s  %s\n' "$1" "$2" "$3" "${4:-}"; }

# Writes of one whole run, from strace: "TEMP WAL CALLS", the bytes written to SQLite's temporary
# files and to the write-ahead log, and the number of pwrite64 calls to any file. Standard input
# from $stdin (default none).
written() {
  rm -rf "$work/sqlite-tmp"
  mkdir -p "$work/sqlite-tmp"
  SQLITE_TMPDIR="$work/sqlite-tmp" strace -f -y -e trace=pwrite64,write -o "$work/strace.txt" \
    "$@" >/dev/null 2>&1 <"${stdin:-/dev/null}"
  awk -v tmp="$work/sqlite-tmp/" '
    $2 ~ /^(pwrite64|write)\(/ {
      if (index($2, tmp)) temp += $NF
      else if (index($2, "index.db-wal>")) wal += $NF
      if ($2 ~ /^pwrite64\(/) calls++
    }
    END { printf "%d %d %d\n", temp, wal, calls }' "$work/strace.txt"
}

# Wall time in milliseconds of one run of a command.
wall_ms() {
  local start
  start="$(date +%s%N)"
  "$@" >/dev/null 2>&1
  echo "$((($(date +%s%N) - start) / 1000000))"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Figures kept for the comparison with the base: fig[label:name].
declare -A fig

# One request line of an MCP session.
request() { printf '{"jsonrpc":"2.0","id":%s,"method":"%s","params":%s}\n' "$1" "$2" "$3"; }
tool_call() { request "$1" tools/call "{\"name\":\"$2\",\"arguments\":$3}"; }
initialize() { request 0 initialize '{"clientInfo":{"name":"bench"}}'; }

# Instructions per call: a session of `initialize` and the calls in file $3 (N calls, $4), less a
# session of `initialize` alone, on project $2 with program $1.
per_call() {
  local bin="$1" project="$2" calls="$3" n="$4"
  initialize >"$work/alone.in"
  { initialize; cat "$calls"; } >"$work/session.in"
  local alone with
  alone="$(stdin="$work/alone.in" instructions "$bin" --project "$project" serve)"
  with="$(stdin="$work/session.in" instructions "$bin" --project "$project" serve)"
  awk -v a="$with" -v b="$alone" -v n="$n" 'BEGIN { printf "%.0f", (a - b) / n }'
}

# Fails when an MCP reply in $work/serve.out is an error.
check_replies() {
  if grep -q '"isError":true\|"error":' "$work/serve.out"; then
    echo "an MCP call failed: $(grep -m1 '"isError":true\|"error":' "$work/serve.out" | cut -c1-300)" >&2
    exit 1
  fi
}

# The instructions of each call in file $3 in one session of program $1 on project $2, counted
# call by call (one dump after each request): prints their median and the largest.
per_request() {
  local bin="$1" project="$2" calls="$3"
  rm -rf "$work/dumps"
  mkdir "$work/dumps"
  { initialize; cat "$calls"; } >"$work/session.in"
  valgrind --tool=callgrind --callgrind-out-file="$work/dumps/cg" \
    '--dump-after=*Session::handle_line*' "$bin" --project "$project" serve \
    <"$work/session.in" >"$work/serve.out" 2>"$work/cg.err"
  check_replies
  # The first dump is the initialize request.
  local dumps k
  dumps="$(find "$work/dumps" -name 'cg.*' | wc -l)"
  for ((k = 2; k <= dumps; k++)); do
    sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/dumps/cg.$k" | tail -1
  done | sort -n | awk '{ v[NR] = $1 }
    END { printf "%.0f %d\n", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2, v[NR] }'
}

# The bytes that the calls in file $3, in one session of program $1 on project $2, write to the
# index's write-ahead log, from the system calls that write it.
wal_bytes() {
  local bin="$1" project="$2" calls="$3"
  { initialize; cat "$calls"; } >"$work/session.in"
  strace -f -y -e trace=pwrite64,write -o "$work/strace.out" "$bin" --project "$project" serve \
    <"$work/session.in" >"$work/serve.out"
  check_replies
  awk '/index\.db-wal>/ && $NF ~ /^[0-9]+$/ { sum += $NF } END { printf "%d", sum }' \
    "$work/strace.out"
}

# Runs the calls in file $3 in one session of program $1 on project $2; fails on any error reply.
serve_calls() {
  local bin="$1" project="$2" calls="$3"
  { initialize; cat "$calls"; } | "${no_sync[@]}" "$bin" --project "$project" serve >"$work/serve.out"
  check_replies
}

# Task.update calls setting new titles: $1 calls, the first numbered $2, on the tasks from T-$3
# to T-$4, taken in turn.
updates() {
  local n="$1" id="$2" first="$3" last="$4"
  for ((i = 0; i < n; i++)); do
    tool_call "$((id + i))" task.update \
      "$(printf '{"id":"T-%05d","title":"Scaling bench update %d"}' \
        "$((first + i % (last - first + 1)))" "$((id + i))")"
  done
}

# $1 task.update calls setting new titles of task $3, the first numbered $2; with $4, the first of
# them sets that status.
title_updates() {
  local n="$1" id="$2" task="$3" status="${4:-}"
  for ((i = 0; i < n; i++)); do
    if [[ $i == 0 && -n "$status" ]]; then
      tool_call "$((id + i))" task.update "{\"id\":\"$task\",\"status\":\"$status\"}"
    else
      tool_call "$((id + i))" task.update "{\"id\":\"$task\",\"title\":\"Busy task $i\"}"
    fi
  done
}

# Instructions of program $1 on project $2 reading task $3: MCP task.read and resources/read per
# call of five, and a whole `task show`, on one line.
task_reads() {
  local bin="$1" project="$2" task="$3" pid
  pid="$(sed -n 's/^ *"id": *"\([^"]*\)".*/\1/p' "$project/project.json" | head -1)"
  for ((i = 1; i <= 5; i++)); do tool_call "$i" task.read "{\"id\":\"$task\"}"; done >"$work/tread.in"
  for ((i = 1; i <= 5; i++)); do
    request "$i" resources/read "{\"uri\":\"corvane://$pid/tasks/$task\"}"
  done >"$work/rread.in"
  echo "$(per_call "$bin" "$project" "$work/tread.in" 5) $(per_call "$bin" "$project" "$work/rread.in" 5)" \
    "$(instructions "$bin" --project "$project" --json task show "$task")"
}

# Rows of the figures of task_reads before ($1) and after ($2), under the label $3.
read_rows() {
  local -a none=($1) busy=($2)
  row "   MCP task.read, no entries, per call" "$(human "${none[0]}")" ""
  row "   $3" "$(human "${busy[0]}")" "" "$(ratio "${busy[0]}" "${none[0]}") (goal: at most 1.5x)"
  row "   MCP resources/read, no entries, per call" "$(human "${none[1]}")" ""
  row "   $3" "$(human "${busy[1]}")" "" "$(ratio "${busy[1]}" "${none[1]}") (goal: at most 1.5x)"
  row "   task show, no entries" "$(human "${none[2]}")" ""
  row "   $3" "$(human "${busy[2]}")" "" "$(ratio "${busy[2]}" "${none[2]}") (goal: at most 1.5x)"
}

# The replies of program $1 to task.read of the tasks $3... on project $2, without the seconds in
# the status, which follow the clock.
read_replies() {
  local bin="$1" project="$2"
  shift 2
  local task
  for task in "$@"; do
    "$bin" --project "$project" --json task show "$task" | grep -v '"seconds_in_status"'
  done
}

# The replies of program $1 on project $2 to audit.list pages filtered by actor, by operation and
# not at all, a first and a later page of each, without the request ids.
audit_replies() {
  local bin="$1" project="$2" q
  for q in '"actor":"mcp:bench"' '"op_name":"task.update"' '"limit":50'; do
    { initialize; tool_call 1 audit.list "{$q}"; tool_call 2 audit.list "{$q,\"offset\":1500}"; } |
      "$bin" --project "$project" serve | tail -2 | sed 's/"id":[0-9]*,//'
  done
}

# A fresh project of $1 tasks for program $2, indexed by it.
fresh_project() {
  local size="$1" bin="$2"
  rm -rf "$work/p$size"
  cp -a "$work/files-$size" "$work/p$size"
  "$bin" init "$work/p$size" --name Bench --json >/dev/null
  echo "$work/p$size"
}

# 6 and 7: the rebuild and the cost every command pays.
measure_costs() {
  local bin="$1" label="$2" size p temp wal calls
  # 6. Bytes written by a rebuild, at 10k and 100k.
  for size in 10000 100000; do
    p="$work/rebuild-$size"
    rm -rf "$p"
    cp -a "$work/files-$size" "$p"
    read -r temp wal calls < <(written "$bin" init "$p" --name Bench --json)
    row "6. init, $((size / 1000))k: temporary files / WAL written" "$(mib "$((temp / 1024))")" \
      "$(mib "$((wal / 1024))")"
    fig[$label:temp$size]="$temp"
    fig[$label:wal$size]="$wal"
    rm -rf "$p"
  done
  # 6. The rebuild of 10,000 tasks and 2,000 documents against the raw floor (`text-floor`: every
  # file read and its text inserted into one full-text table, in one transaction), the two run in
  # turn 5 times each; the medians of the wall times, and the instructions of one run of each.
  p="$work/rebuild-floor"
  rm -rf "$p" "$work/floor.db"*
  cp -a "$work/files-floor" "$p"
  local -a init_ms=() floor_ms=()
  local i init_ir floor_ir
  for ((i = 0; i < 5; i++)); do
    rm -rf "$p/.corvane" "$p/project.json"
    init_ms+=("$(wall_ms "$bin" init "$p" --name Bench --json)")
    rm -f "$work/floor.db"*
    floor_ms+=("$(wall_ms "$tool" text-floor "$p" "$work/floor.db")")
  done
  rm -rf "$p/.corvane" "$p/project.json" "$work/floor.db"*
  init_ir="$(instructions "$bin" init "$p" --name Bench --json)"
  floor_ir="$(instructions "$tool" text-floor "$p" "$work/floor.db")"
  local init_med floor_med
  init_med="$(median "${init_ms[@]}")"
  floor_med="$(median "${floor_ms[@]}")"
  row "   raw floor: every file's text into one full-text table" "$(human "$floor_ir")" \
    "${floor_med} ms"
  row "   init, 10,000 tasks + 2,000 docs" "$(human "$init_ir")" "${init_med} ms" \
    "$(ratio "$init_med" "$floor_med") of the floor's wall time, $(ratio "$init_ir" "$floor_ir") of its instructions (goal: at most 1.3x)"
  rm -rf "$p" "$work/floor.db"*

  # 7. Per command, at 10k.
  p="$work/costs-10000"
  rm -rf "$p"
  cp -a "$work/files-10000" "$p"
  "$bin" init "$p" --name Bench --json >/dev/null
  local name
  local -a status=(--json status) show=(--json task show T-00042)
  local -a create=(--json task create --title "Bench created")
  local -a update=(--json task update T-00043 --title "Bench updated")
  local -a delete=(--json task delete T-00044)
  local -a fields=(--json task update T-00046 --status in-progress --priority high)
  local -a comment=(--json task comment add T-00045 --body "Bench comment")
  local -a new_task=(--json template new-task --template-id bug-report --title "Bench templated")
  local -a doc_update=(--json doc update area-0/doc-00010.md --body "Bench body")
  local -a doc_delete=(--json doc delete area-0/doc-00020.md)
  local -a new_doc=(--json template new-doc --template-id onboarding --rel-path bench-new.md
    --title "Bench doc" --var buddy=x)
  for name in status show create update delete fields comment new_task doc_update doc_delete \
    new_doc; do
    local -n cmd="$name"
    fig[$label:$name]="$(instructions "$bin" --project "$p" "${cmd[@]}")"
    row "7. ${cmd[*]:1}, 10k" "$(human "${fig[$label:$name]}")" ""
    unset -n cmd
  done
  rm -rf "$p"
  # 7. Writes per MCP update, 200 in one session at 1k.
  p="$work/costs-1000"
  rm -rf "$p"
  cp -a "$work/files-1000" "$p"
  "$bin" init "$p" --name Bench --json >/dev/null
  updates 200 1 11 1000 >"$work/updates200.in"
  { initialize; cat "$work/updates200.in"; } >"$work/session200.in"
  read -r temp wal calls < <(stdin="$work/session200.in" written "$bin" --project "$p" serve)
  fig[$label:pwrites]="$calls"
  row "   MCP task.update, 200 in a row, 1k: pwrite64 per call" "$((calls / 200))" ""
  rm -rf "$p"
  # 7. MCP single writes right after a rebuild: instructions per call of 200 updates, and of 200
  # deletes, in one session on a fresh copy of the 10k project.
  p="$(fresh_project 10000 "$bin")"
  fig[$label:mcpupdate]="$(per_call "$bin" "$p" "$work/updates200.in" 200)"
  row "   MCP task.update, 200 in a row, 10k: per call" "$(human "${fig[$label:mcpupdate]}")" ""
  p="$(fresh_project 10000 "$bin")"
  for ((i = 0; i < 200; i++)); do
    tool_call "$((i + 1))" task.delete "$(printf '{"id":"T-%05d"}' "$((11 + i))")"
  done >"$work/deletes200.in"
  fig[$label:mcpdelete]="$(per_call "$bin" "$p" "$work/deletes200.in" 200)"
  row "   MCP task.delete, 200 in a row, 10k: per call" "$(human "${fig[$label:mcpdelete]}")" ""
}

# The figures of 6, 7 and 10 of this tree against the base's.
compare_costs() {
  echo
  echo "== this tree / base"
  row "figure" "ratio" "" "goal"
  row "6. temporary files written by init, 10k" "$(ratio "${fig[new:temp10000]}" "${fig[base:temp10000]}")" "" "at most 1.1x"
  row "   the same, 100k" "$(ratio "${fig[new:temp100000]}" "${fig[base:temp100000]}")" "" "at most 1.1x"
  row "   WAL written by init, 10k" "$(ratio "${fig[new:wal10000]}" "${fig[base:wal10000]}")" "" "at most 1.25x"
  row "   the same, 100k" "$(ratio "${fig[new:wal100000]}" "${fig[base:wal100000]}")" "" "at most 1.25x"
  local name
  for name in status show create update delete fields comment new_task doc_update doc_delete \
    new_doc; do
    row "7. $name, 10k (instructions)" "$(ratio "${fig[new:$name]}" "${fig[base:$name]}")" "" \
      "$([[ "$name" != show ]] && echo "at most 1.05x")"
  done
  row "   pwrite64 per MCP update, 1k" "$(ratio "${fig[new:pwrites]}" "${fig[base:pwrites]}")" "" "at most 1.1x"
  row "   WAL bytes per MCP update, 10k" "$(ratio "${fig[new:walupdate]}" "${fig[base:walupdate]}")" "" "at most 1.1x"
  # Against the previous release given as the base.
  row "   MCP update, 200 in a row, 10k" "$(ratio "${fig[new:mcpupdate]}" "${fig[base:mcpupdate]}")" "" \
    "at most 1.05x the previous release"
  row "   MCP delete, 200 in a row, 10k" "$(ratio "${fig[new:mcpdelete]}" "${fig[base:mcpdelete]}")" "" \
    "at most 1.05x the previous release"
  row "2. MCP update, median of 1,000, 10k" "$(ratio "${fig[new:median]}" "${fig[base:median]}")" "" \
    "at most 1.05x the previous release"
  local reads same
  for reads in graph templates status100k; do
    same=DIFFERENT
    if cmp -s "$work/reads-new-$reads" "$work/reads-base-$reads"; then same=same; fi
    row "10. $reads (instructions; output $same)" \
      "$(ratio "${fig[new:$reads]}" "${fig[base:$reads]}")" "" "at most 1.05x, the same output"
  done
}

measure() {
  local bin="$1" label="$2"
  echo
  echo "== $label: $bin"
  row "figure" "instructions" "peak RSS" "ratio / goal"
  measure_costs "$bin" "$([[ "$bin" == "$cli" ]] && echo new || echo base)"
  local p1k p10k p100k
  p1k="$(fresh_project 1000 "$bin")"
  p10k="$(fresh_project 10000 "$bin")"
  p100k="$(fresh_project 100000 "$bin")"

  # 1. Filters.
  local -a list=(--json task list --priority medium --tag cache)
  local -a filter=(--json search "tag:cache priority:medium")
  local name
  for name in list filter; do
    local -n cmd="$name"
    local ir10 ir100 rss10 rss100 rows10 rows100
    ir10="$(instructions "$bin" --project "$p10k" "${cmd[@]}")"
    ir100="$(instructions "$bin" --project "$p100k" "${cmd[@]}")"
    rss10="$(peak_kib "$bin" --project "$p10k" "${cmd[@]}")"
    rss100="$(peak_kib "$bin" --project "$p100k" "${cmd[@]}")"
    rows10="$("$bin" --project "$p10k" "${cmd[@]}" | grep -c '^  {' || true)"
    rows100="$("$bin" --project "$p100k" "${cmd[@]}" | grep -c '^  {' || true)"
    row "1. ${cmd[*]:1}, 10k ($rows10 rows)" "$(human "$ir10")" "$(mib "$rss10")"
    row "   the same, 100k ($rows100 rows)" "$(human "$ir100")" "$(mib "$rss100")" \
      "$(ratio "$ir100" "$ir10") (goal: at most 2x, under 30 MB)"
    unset -n cmd
  done

  # 3. Search with the default limit.
  local s10 s100
  s10="$(instructions "$bin" --project "$p10k" --json search cache)"
  s100="$(instructions "$bin" --project "$p100k" --json search cache)"
  row "3. search cache (default limit), 10k" "$(human "$s10")" \
    "$(mib "$(peak_kib "$bin" --project "$p10k" --json search cache)")"
  row "   the same, 100k" "$(human "$s100")" \
    "$(mib "$(peak_kib "$bin" --project "$p100k" --json search cache)")" \
    "$(ratio "$s100" "$s10") (goal: at most 4x, under 30 MB)"

  # 3. The MCP one-word search with limit 20: per call and the peak RSS of a session of 5 calls.
  for ((i = 1; i <= 5; i++)); do
    tool_call "$i" search '{"query":"cache","limit":20}'
  done >"$work/search.in"
  { initialize; cat "$work/search.in"; } >"$work/search-session.in"
  local m10 m100
  m10="$(per_call "$bin" "$p10k" "$work/search.in" 5)"
  m100="$(per_call "$bin" "$p100k" "$work/search.in" 5)"
  row "   MCP search cache limit 20, 10k, per call" "$(human "$m10")" \
    "$(mib "$(stdin="$work/search-session.in" peak_kib "$bin" --project "$p10k" serve)")"
  row "   the same, 100k" "$(human "$m100")" \
    "$(mib "$(stdin="$work/search-session.in" peak_kib "$bin" --project "$p100k" serve)")" \
    "$(ratio "$m100" "$m10")"

  # 10. Reads whose cost should follow the base's: `graph` and `template list` at 10k, `status` at
  # 100k; their outputs are kept to compare with the other program's, less the dates a document
  # without one of its own takes from the time its project was indexed.
  local fl reads
  fl="$([[ "$bin" == "$cli" ]] && echo new || echo base)"
  local -a graph=(--project "$p10k" --json graph) templates=(--project "$p10k" --json template list)
  local -a status100k=(--project "$p100k" --json status)
  for reads in graph templates status100k; do
    local -n cmd="$reads"
    fig[$fl:$reads]="$(instructions "$bin" "${cmd[@]}")"
    "$bin" "${cmd[@]}" | sed -E 's/"created_at": "[^"]*[.][0-9]+[+]00:00"/"created_at": "(indexed)"/' \
      >"$work/reads-$fl-$reads"
    row "10. ${cmd[*]:3}, $([[ "$reads" == status100k ]] && echo 100k || echo 10k)" \
      "$(human "${fig[$fl:$reads]}")" ""
    unset -n cmd
  done

  # 4. Tasks of one epic.
  tool_call 1 task.list_by_epic '{"epic_name":"Epic 3"}' >"$work/epic.in"
  serve_calls "$bin" "$p10k" "$work/epic.in"
  local listed epic_ir
  listed="$(grep -o '\\"path\\": ' "$work/serve.out" | wc -l)"
  epic_ir="$(per_call "$bin" "$p10k" "$work/epic.in" 1)"
  row "4. MCP task.list_by_epic, 10k ($listed tasks)" "$(human "$epic_ir")" ""
  row "   per listed task" "$(kilo "$((epic_ir / listed))")" "" "goal: at most 80 K"
  # The part of it spent reading and parsing the task files, and parsing alone.
  { initialize; cat "$work/epic.in"; } >"$work/session.in"
  local fn part
  for fn in read_taskfile parse_taskfile; do
    part="$(stdin="$work/session.in" instructions --collect-atstart=no \
      "--toggle-collect=corvane::parser::$fn(*" "$bin" --project "$p10k" serve)"
    row "   of which task::$fn, per task file" "$(kilo "$((part / listed))")" ""
  done

  # 2. Updates in one session, at 1k and 100k.
  updates 20 1 1 20 >"$work/updates.in"
  local u1 u100
  u1="$(per_call "$bin" "$p1k" "$work/updates.in" 20)"
  u100="$(per_call "$bin" "$p100k" "$work/updates.in" 20)"
  row "2. MCP task.update, per call of 20 in a row, 1k" "$(human "$u1")" ""
  row "   the same, 100k" "$(human "$u100")" "" "$(ratio "$u100" "$u1") (goal: at most 1.5x)"

  # 5, before: history reads with an empty audit log.
  for ((i = 1; i <= 5; i++)); do
    tool_call "$i" task.read "$(printf '{"id":"T-%05d"}' "$i")"
  done >"$work/read.in"
  for ((i = 1; i <= 5; i++)); do
    tool_call "$i" task.activity "$(printf '{"task_id":"T-%05d"}' "$i")"
  done >"$work/activity.in"
  local r0 a0 r1 a1
  r0="$(per_call "$bin" "$p10k" "$work/read.in" 5)"
  a0="$(per_call "$bin" "$p10k" "$work/activity.in" 5)"

  # 2. Single updates (of tasks other than those read): the first 1,000 counted call by call, the
  # writes of the next 1,000 to the write-ahead log, and a one-word search before and after
  # 10,000 and 20,000 of them.
  local before after after2 started median most wal
  before="$m10"
  started="$(date +%s)"
  updates 1000 100 11 10000 >"$work/first.in"
  read -r median most < <(per_request "$bin" "$p10k" "$work/first.in")
  fig[$([[ "$bin" == "$cli" ]] && echo new || echo base):median]="$median"
  updates 1000 1100 11 10000 >"$work/second.in"
  wal="$(wal_bytes "$bin" "$p10k" "$work/second.in")"
  fig[$([[ "$bin" == "$cli" ]] && echo new || echo base):walupdate]="$wal"
  updates 8000 2100 11 10000 >"$work/many.in"
  serve_calls "$bin" "$p10k" "$work/many.in"
  after="$(per_call "$bin" "$p10k" "$work/search.in" 5)"
  row "   MCP task.update, 1,000 in a row, 10k: median call" "$(human "$median")" ""
  row "   the most expensive of them" "$(human "$most")" "" \
    "$(ratio "$most" "$median") of the median (goal: at most 4x)"
  row "   bytes written to the WAL per update, the next 1,000" "$(kilo "$((wal / 1000))")" ""
  row "   MCP search cache limit 20, 10k, per call" "$(human "$before")" ""
  row "   the same after 10,000 updates ($(($(date +%s) - started)) s)" "$(human "$after")" "" \
    "$(ratio "$after" "$before") (goal: at most 1.5x)"
  started="$(date +%s)"
  updates 10000 10100 11 10000 >"$work/many.in"
  serve_calls "$bin" "$p10k" "$work/many.in"
  after2="$(per_call "$bin" "$p10k" "$work/search.in" 5)"
  row "   the same after 20,000 updates (10,000 in $(($(date +%s) - started)) s)" \
    "$(human "$after2")" "" "$(ratio "$after2" "$before") (goal: at most 1.3x)"
  # Its replies, kept to be compared with the other program's: the replies to the calls, with the
  # update times (this run's) left out.
  serve_calls "$bin" "$p10k" "$work/search.in"
  measured=$((measured + 1))
  sed '1d; s/\(updated_at\\": \\"\)[0-9T:+-]*/\1T/g' "$work/serve.out" \
    >"$work/search-replies.$measured"

  # 5, after: 20,000 more updates make 40,000 audit entries.
  started="$(date +%s)"
  updates 20000 20100 11 10000 >"$work/log.in"
  serve_calls "$bin" "$p10k" "$work/log.in"
  r1="$(per_call "$bin" "$p10k" "$work/read.in" 5)"
  a1="$(per_call "$bin" "$p10k" "$work/activity.in" 5)"
  row "5. MCP task.read, 10k, empty audit log, per call" "$(human "$r0")" ""
  row "   with 40,000 entries (20,000 written in $(($(date +%s) - started)) s)" "$(human "$r1")" "" \
    "$(ratio "$r1" "$r0") (goal: at most 1.5x)"
  row "   MCP task.activity, empty audit log, per call" "$(human "$a0")" ""
  row "   with 40,000 entries" "$(human "$a1")" "" "$(ratio "$a1" "$a0") (goal: at most 1.5x)"

  # 8. A page of the audit log, filtered or not; every entry is by mcp:bench and a task.update.
  local q name
  local -A page
  for name in all actor op; do
    case "$name" in
      all) q='{"limit":50}' ;;
      actor) q='{"actor":"mcp:bench","limit":50}' ;;
      op) q='{"op_name":"task.update","limit":50}' ;;
    esac
    for ((i = 1; i <= 5; i++)); do tool_call "$i" audit.list "$q"; done >"$work/audit.in"
    page[$name]="$(per_call "$bin" "$p10k" "$work/audit.in" 5)"
    serve_calls "$bin" "$p10k" <(tool_call 1 audit.list "$q")
    tail -1 "$work/serve.out" >"$work/audit-$name.out"
  done
  local same="same rows"
  cmp -s "$work/audit-all.out" "$work/audit-actor.out" || same="OTHER ROWS"
  cmp -s "$work/audit-all.out" "$work/audit-op.out" || same="OTHER ROWS"
  row "8. MCP audit.list, 50 of 40,000 entries, per call" "$(human "${page[all]}")" ""
  row "   filtered by actor" "$(human "${page[actor]}")" "" \
    "$(ratio "${page[actor]}" "${page[all]}") (goal: at most 2x; $same)"
  row "   filtered by op_name" "$(human "${page[op]}")" "" \
    "$(ratio "${page[op]}" "${page[all]}") (goal: at most 2x)"

  # 2, after 50,000 updates: the 40,000 so far and 10,000 more, every task's row id by then
  # several times over the count of tasks. Its replies are kept as those after 20,000.
  started="$(date +%s)"
  updates 10000 40100 11 10000 >"$work/many.in"
  serve_calls "$bin" "$p10k" "$work/many.in"
  local after5
  after5="$(per_call "$bin" "$p10k" "$work/search.in" 5)"
  row "2. MCP search cache limit 20, 10k, after 50,000 updates" "$(human "$after5")" "" \
    "$(ratio "$after5" "$before") of fresh (goal: at most 1.2x; 10,000 in $(($(date +%s) - started)) s)"
  serve_calls "$bin" "$p10k" "$work/search.in"
  sed '1d; s/\(updated_at\\": \\"\)[0-9T:+-]*/\1T/g' "$work/serve.out" \
    >"$work/search-replies-50k.$measured"

  # 9. A busy task: 1,000 updates of T-00006's title, none of its status.
  local none busy
  none="$(task_reads "$bin" "$p10k" T-00006)"
  title_updates 1000 1 T-00006 >"$work/busy.in"
  serve_calls "$bin" "$p10k" "$work/busy.in"
  busy="$(task_reads "$bin" "$p10k" T-00006)"
  row "9. A task before and after 1,000 updates (status unchanged)" "" ""
  read_rows "$none" "$busy" "with 1,000 entries"
  serve_calls "$bin" "$p10k" <(tool_call 1 index.rebuild '{}')
  busy=($(task_reads "$bin" "$p10k" T-00006))
  row "   MCP task.read, 1,000 entries, after index.rebuild" "$(human "${busy[0]}")" "" \
    "$(ratio "${busy[0]}" "${none%% *}") (goal: at most 1.5x)"
  rm -rf "$p1k" "$p10k" "$p100k"
}

# 9, upgrade: two busy tasks whose entries the base program $1 wrote, read by this tree's program.
upgraded() {
  echo
  echo "== busy tasks written by $1, read by $cli"
  row "figure" "instructions" "" "ratio / goal"
  local p none busy
  p="$(fresh_project 10000 "$1")"
  rm -rf "$work/p-none"
  cp -a "$p" "$work/p-none"
  local status
  status="$(sed -n 's/^status: *//p' "$p/tasks/T-00007.md" | head -1)"
  if [[ "$status" == done ]]; then status=todo; else status=done; fi
  { title_updates 1000 1 T-00006; title_updates 1000 2001 T-00007 "$status"; } >"$work/busy.in"
  serve_calls "$1" "$p" "$work/busy.in"
  read_replies "$1" "$p" T-00006 T-00007 >"$work/replies-base"
  audit_replies "$1" "$p" >>"$work/replies-base"
  # This tree's program brings each index up to date at its first open (and rebuilds the copy,
  # as after a move); that one-time step is no part of the reads.
  "$cli" --project "$work/p-none" --json status >/dev/null 2>&1
  "$cli" --project "$p" --json status >/dev/null
  none="$(task_reads "$cli" "$work/p-none" T-00006)"
  busy="$(task_reads "$cli" "$p" T-00006)"
  read_rows "$none" "$busy" "1,000 entries by the base program"
  busy="$(task_reads "$cli" "$p" T-00007)"
  read_rows "$none" "$busy" "the same, one status change first"
  read_replies "$cli" "$p" T-00006 T-00007 >"$work/replies-tree"
  audit_replies "$cli" "$p" >>"$work/replies-tree"
  if cmp -s "$work/replies-base" "$work/replies-tree"; then
    echo "   replies: the same as the base program's"
  else
    echo "   replies: DIFFERENT from the base program's"
    diff "$work/replies-base" "$work/replies-tree" | head -20
  fi
  rm -rf "$p" "$work/p-none"
}

# 10. The busy tasks T-00001 to T-00020 of one epic: rounds $2 to $3 of updates, each round one
# update of every task (a new title; every seventh round only the order, which changes no compared
# field) and, every tenth of the first 50, a comment on each; calls numbered from $1.
busy_rounds() {
  local id="$1" first="$2" last="$3" r t task
  for ((r = first; r <= last; r++)); do
    for ((t = 1; t <= 20; t++)); do
      task="$(printf 'T-%05d' "$t")"
      if ((r % 7 == 3)); then
        tool_call "$((id++))" task.update "{\"id\":\"$task\",\"order\":\"a$r\"}"
      else
        tool_call "$((id++))" task.update "{\"id\":\"$task\",\"title\":\"Busy $t round $r\"}"
      fi
      if ((r % 10 == 0 && r <= 50)); then
        tool_call "$((id++))" comment.add "{\"task_id\":\"$task\",\"body\":\"Round $r of $task\"}"
      fi
    done
  done
}

# 10. The activity pages read: task.activity of T-00001 and epic.activity of the busy epic, with
# limit 50, and the same at offset 100.
activity_calls() {
  tool_call 1 task.activity '{"task_id":"T-00001","limit":50}'
  tool_call 2 epic.activity "{\"epic_id\":\"$1\",\"limit\":50}"
  tool_call 3 task.activity '{"task_id":"T-00001","limit":50,"offset":100}'
  tool_call 4 epic.activity "{\"epic_id\":\"$1\",\"limit\":50,\"offset\":100}"
}

# 10. Instructions of program $1 on project $2 per call of five task.activity and of five
# epic.activity (epic $3), limit 50, on one line; the replies to activity_calls go to file $4.
activity_reads() {
  local bin="$1" project="$2" epic="$3" i
  for ((i = 1; i <= 5; i++)); do tool_call "$i" task.activity '{"task_id":"T-00001","limit":50}'; done \
    >"$work/tact.in"
  for ((i = 1; i <= 5; i++)); do
    tool_call "$i" epic.activity "{\"epic_id\":\"$epic\",\"limit\":50}"
  done >"$work/eact.in"
  echo "$(per_call "$bin" "$project" "$work/tact.in" 5) $(per_call "$bin" "$project" "$work/eact.in" 5)"
  activity_calls "$epic" >"$work/pages.in"
  serve_calls "$bin" "$project" "$work/pages.in"
  tail -4 "$work/serve.out" >"$4"
}

# 10. A busy task's activity, its entries written by program $1 (this tree's when not given).
busy_activity() {
  local writer="${1:-$cli}" p
  echo
  echo "== a busy task's activity, entries written by $writer, read by $cli"
  row "figure" "instructions" "" "ratio / goal"
  p="$(fresh_project 1000 "$writer")"
  # A body of about 40 KB.
  local body="" k
  for ((k = 0; k < 670; k++)); do body+="Line $k of the notes of a busy task, kept long on purpose.\\n"; done
  {
    tool_call 1 epic.create '{"name":"Busy epic"}'
    for ((k = 1; k <= 20; k++)); do
      tool_call "$((k + 1))" task.update \
        "$(printf '{"id":"T-%05d","epic":"Busy epic","body":"%s"}' "$k" "$body")"
    done
  } >"$work/setup.in"
  serve_calls "$writer" "$p" "$work/setup.in"
  local epic
  epic="$(sed -n 's/.*\\"id\\": *\\"\(EPIC-[0-9]*\)\\".*/\1/p' "$work/serve.out" | head -1)"
  local -a at50 at1000 rebuilt
  local same=1
  # Reads in place (a copy's paths would no longer be those of its entries); when another program
  # writes, its replies are taken first, and it goes on with the index as it left it.
  read_in_place() {
    if [[ "$writer" != "$cli" ]]; then
      activity_calls "$epic" >"$work/pages.in"
      serve_calls "$writer" "$p" "$work/pages.in"
      tail -4 "$work/serve.out" >"$work/pages-writer"
      rm -rf "$p.kept"
      cp -a "$p" "$p.kept"
    fi
    # This tree's program brings the index up to date at its first open, which no read pays.
    "$cli" --project "$p" --json status >/dev/null
  }
  writer_again() {
    if [[ "$writer" != "$cli" ]]; then
      rm -rf "$p"
      mv "$p.kept" "$p"
    fi
  }
  compare_pages() {
    if [[ "$writer" != "$cli" ]] && ! cmp -s "$work/pages-writer" "$work/pages-tree"; then
      same=0
      echo "   replies $1: DIFFERENT from the writer's"
      diff "$work/pages-writer" "$work/pages-tree" | head -5 | cut -c1-300
    fi
  }
  busy_rounds 100 1 50 >"$work/rounds.in"
  serve_calls "$writer" "$p" "$work/rounds.in"
  read_in_place
  at50=($(activity_reads "$cli" "$p" "$epic" "$work/pages-tree"))
  compare_pages "at 50 entries"
  writer_again
  busy_rounds 100000 51 1000 >"$work/rounds.in"
  serve_calls "$writer" "$p" "$work/rounds.in"
  read_in_place
  at1000=($(activity_reads "$cli" "$p" "$epic" "$work/pages-tree"))
  compare_pages "at 1,000 entries"
  serve_calls "$cli" "$p" <(tool_call 1 index.rebuild '{}')
  rebuilt=($(activity_reads "$cli" "$p" "$epic" "$work/pages-tree"))
  compare_pages "after index.rebuild"
  row "10. MCP task.activity limit 50, 50 entries, 40 KB file" "$(human "${at50[0]}")" ""
  row "   the same task with 1,000 entries" "$(human "${at1000[0]}")" "" \
    "$(ratio "${at1000[0]}" "${at50[0]}") (goal: at most 3x)"
  row "   the same after index.rebuild" "$(human "${rebuilt[0]}")" "" \
    "$(ratio "${rebuilt[0]}" "${at50[0]}") (goal: at most 3x)"
  row "   MCP epic.activity limit 50, 20 such tasks, 50 entries" "$(human "${at50[1]}")" ""
  row "   the same, 1,000 entries each" "$(human "${at1000[1]}")" "" \
    "$(ratio "${at1000[1]}" "${at50[1]}") (goal: at most 3x)"
  row "   the same after index.rebuild" "$(human "${rebuilt[1]}")" "" \
    "$(ratio "${rebuilt[1]}" "${at50[1]}") (goal: at most 3x)"
  if [[ "$writer" != "$cli" && "$same" == 1 ]]; then
    echo "   replies: the same as the writer's (50 and 1,000 entries, and after the rebuild)"
  fi
  rm -rf "$p" "$p.kept"
}

echo "preset $preset; instructions counted by callgrind, peak RSS by GNU time"
if [[ -n "$only" ]]; then
  busy_activity "$base"
  exit 0
fi
measured=0
measure "$cli" "this tree"
if [[ -n "$base" ]]; then
  measure "$base" "base"
  echo
  if cmp -s "$work/search-replies.1" "$work/search-replies.2"; then
    echo "search replies after 20,000 updates: the same for both programs"
  else
    echo "search replies after 20,000 updates: they differ"
  fi
  if cmp -s "$work/search-replies-50k.1" "$work/search-replies-50k.2"; then
    echo "search replies after 50,000 updates: the same for both programs"
  else
    echo "search replies after 50,000 updates: they differ"
  fi
  compare_costs
  upgraded "$base"
fi
busy_activity "$base"
