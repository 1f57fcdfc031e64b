#!/usr/bin/env bash
# Times commands on a generated project of 10,000 tasks: `status` (the fixed cost every command
# pays: finding the project, reading project.json, opening the index), `task list` (200 rows),
# `task show`, `task create`, `search` (a word in half the tasks, and a filter alone), `graph`
# (whole and around one task), `export --format ndjson` into a file and `index-stats`. Goals:
# medians under 5 ms for the reads, under 10 ms for create, search and the focused graph, under
# 60 ms for the whole graph, under 250 ms for the export and under 100 ms for index-stats.
# Usage: bench/cli_bench.sh [preset], default preset "release".
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target corvane-cli >/dev/null
cli="$PWD/build/$preset/apps/corvane-cli"

source bench/scratch_home.sh

project="$work/bench"
mkdir -p "$project/tasks"
awk -v dir="$project/tasks" 'BEGIN {
  split("todo in-progress blocked done", statuses, " ")
  split("low medium high critical", priorities, " ")
  for (i = 1; i <= 10000; i++) {
    f = sprintf("%s/T-%05d.md", dir, i)
    # Every other body holds the word "review", for a full-text query matching half the tasks.
    # One tag in a hundred per task and chains of ten dependencies give each task a
    # neighbourhood of about a hundred nodes for the focused graph.
    deps = (i % 10 == 1) ? "" : sprintf("depends_on:\n  - T-%05d\n", i - 1)
    printf "---\nid: T-%05d\ntitle: Generated task %d\nstatus: %s\npriority: %s\ntags:\n  - area-%02d\n%s---\n\nBody of task %d.%s\n",
      i, i, statuses[i % 4 + 1], priorities[i % 4 + 1], i % 100, deps, i, (i % 2 ? " Needs review." : "") > f
    close(f)
  }
}'
# init adopts the files already in the folder and indexes them.
"$cli" init "$project" --name Bench --json >/dev/null
tasks="$("$cli" --project "$project" --json status | sed -n 's/.*"task_count": \([0-9]*\).*/\1/p')"
echo "project with $tasks indexed tasks"

cd "$project"
# Runs one command many times and prints its median against the goal (in ms).
bench() {
  local goal="$1" command="$2"
  hyperfine --shell=none --warmup 20 --runs 300 --export-json "$work/result.json" "$command"
  median_ms="$(sed -n 's/.*"median": \([0-9.e-]*\).*/\1/p' "$work/result.json" | head -1 |
    awk '{ printf "%.3f", $1 * 1000 }')"
  echo "median: $median_ms ms (goal: under $goal ms)"
}
bench 5 "$cli --json status"
bench 5 "$cli --json task list"
bench 5 "$cli --json task show T-05000"
bench 10 "$cli --json search review"
bench 10 "$cli --json search status:todo"
bench 10 "$cli --json graph --focus T-05000"
bench 60 "$cli --json graph"
# Reads every task file afresh and replaces the export file whole.
bench 250 "$cli export --format ndjson --out $work/export.ndjson"
# Compares the index with every file on disk.
bench 100 "$cli --json index-stats"
# Each run takes a new number and forces project.json and the new task file to disk.
bench 10 "$cli --json task create --title Benchmark"
