#!/usr/bin/env bash
# Run: bench/neighbours.sh A B [--seconds 30] [--tasks 1000] [--seed 1] [--cases LIST] [--keep]
#      (A and B: paths of corvane-cli, or commits of this repository, built by
#       bench/earlier_build.sh; about 3 to 4 minutes with the defaults)
#
# Other programs beside the index that SQLite lets share it, and what each build makes of them.
# For each build, on its own copy of a generated project, a server of the build (one call at a
# time, `task.update` and now and then `task.create`) and two command writers of the build write
# for the seconds given beside:
#   none    nothing else (the yardstick)
#   reader  a `sqlite3` shell inside `BEGIN; SELECT count(*) FROM tasks;` the whole time
#   writer  a `sqlite3` shell that opens the index, reads and exits; then, before the build's
#           writers start, one that creates its own table (`CREATE TABLE neighbour(x)`) with a
#           row, and stays open inserting a row every 2 s
#   between no server and one command at a time: a `sqlite3` shell opens the index, reads and
#           exits, opens it again, commits a row of its own table and stays open over three
#           writes, and exits; again and again (no process of the build has the index open when
#           the shell starts its log)
#   other   servers of the OTHER build writing the same project, one after another (a session of
#           3 s each), beside this build's two command writers, each pausing 0.4 s between two
#           commands (and no server of this build)
# The two builds run each case at the same time. Afterwards, with every process stopped and once
# a command of the build has opened the project: the acknowledged audit ids (the neighbour
# server's included) and how many are in the live index, `PRAGMA integrity_check`, the files set
# aside in `.corvane` (names holding `.aside-` or `damaged-`), the "does not belong" notices and
# the lines on standard error, and for the writer its rows still in the index. Sound sharing
# keeps every acknowledged id, integrity "ok" and nothing set aside. --cases runs some of the
# cases (a comma-separated list); --keep leaves the scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

usage() {
  echo "usage: bench/neighbours.sh A B [--seconds N] [--tasks N] [--seed N] [--cases none,reader,writer,between,other] [--keep]" >&2
  exit 2
}
[[ $# -ge 2 ]] || usage
source bench/ab_programs.sh
source bench/load.sh
programs=("$(program_of "$1")" "$(program_of "$2")")
shift 2
seconds=30
tasks=1000
seed=1
keep=false
cases=(none reader writer between other)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --tasks) tasks="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --keep) keep=true; shift ;;
    --cases) IFS=, read -r -a cases <<<"$2"; shift 2 ;;
    *) usage ;;
  esac
done
need sqlite3 sqlite3
build_share_tool

source bench/scratch_home.sh
if $keep; then
  trap - EXIT
  echo "neighbours: the projects and logs stay in $work" >&2
fi
names=(A B)

write_tasks "$work/template/tasks" "$tasks"

# One case for the build $1 (0 or 1) beside the neighbour $2, in the folder $3; writes its
# figures into $3/figures.
run_case() {
  # A neighbour may leave the index so that a shell's statement or a write fails: that is a
  # figure, not the end of the case.
  set +e
  local i="$1" kind="$2" dir="$3"
  local program="${programs[$i]}" other="${programs[$((1 - i))]}"
  local project="$dir/project" logs="$dir/logs" db="$dir/project/.corvane/index.db"
  mkdir -p "$logs"
  cp -a "$work/template" "$project"
  "$program" init "$project" --name Neighbours --json >/dev/null
  local deadline=$((EPOCHSECONDS + seconds)) pids=() shell_pid="" shell_fd="" inserts=0

  # The neighbour's shell reads its statements from a pipe it keeps open.
  open_shell() {
    rm -f "$dir/shell.in"
    mkfifo "$dir/shell.in"
    sqlite3 "$db" <"$dir/shell.in" >>"$logs/shell.out" 2>&1 &
    shell_pid=$!
    exec {shell_fd}>"$dir/shell.in"
  }
  case "$kind" in
    reader)
      open_shell
      echo "BEGIN; SELECT count(*) FROM tasks;" >&"$shell_fd"
      ;;
    writer)
      # As a user's shell meets the index between commands: nothing else has it open when the
      # first shell reads and exits, nor when the second commits its first rows.
      sqlite3 "$db" "SELECT count(*) FROM tasks;" >>"$logs/shell.out" 2>&1
      open_shell
      echo ".timeout 10000" >&"$shell_fd"
      echo "CREATE TABLE neighbour(x); INSERT INTO neighbour VALUES(0);" >&"$shell_fd"
      inserts=1
      sleep 1
      ;;
    other)
      "$share_tool" client --program "$other" --project "$project" --seconds "$seconds" \
        --log "$logs/neighbour" --tasks "$tasks" --seed $((seed * 100 + 9)) --name neighbour --session 3 &
      pids+=($!)
      ;;
  esac
  if [[ "$kind" == between ]]; then
    # One step after another, so that the shell meets the index with no other process on it:
    # the shell reads and exits, opens again and commits a row, three writes beside it, the
    # shell exits.
    local n=0
    sqlite3 "$db" "CREATE TABLE neighbour(x);" >>"$logs/shell.out" 2>&1
    while ((EPOCHSECONDS < deadline)); do
      sqlite3 "$db" "SELECT count(*) FROM tasks;" >>"$logs/shell.out" 2>&1
      open_shell
      echo "INSERT INTO neighbour VALUES($inserts);" >&"$shell_fd"
      inserts=$((inserts + 1))
      sleep 0.2
      for k in 1 2 3; do
        command_write "$program" "$project" "$logs/writer1" "Between $n $k" $(((n + k) % tasks + 1))
      done
      exec {shell_fd}>&-
      wait "$shell_pid" || true
      shell_pid=""
      n=$((n + 3))
    done
    touch "$logs/server" "$logs/writer2"
  fi
  [[ "$kind" == between ]] || {
  if [[ "$kind" == other ]]; then
    # Beside the other build's server, this build's commands alone.
    touch "$logs/server"
  else
    "$share_tool" client --program "$program" --project "$project" --seconds "$seconds" \
      --log "$logs/server" --tasks "$tasks" --seed $((seed * 100 + 1)) --name server &
    pids+=($!)
  fi
  # Beside the other build, commands as a user runs them, now and then: moments with no
  # process of this build on the index.
  local pause=0
  [[ "$kind" == other ]] && pause=0.4
  command_writer "$program" "$project" "$logs/writer1" writer1 $((seed * 100 + 11)) "$tasks" "$deadline" "$pause" &
  pids+=($!)
  command_writer "$program" "$project" "$logs/writer2" writer2 $((seed * 100 + 12)) "$tasks" "$deadline" "$pause" &
  pids+=($!)
  }
  if [[ "$kind" == writer ]]; then
    while ((EPOCHSECONDS < deadline)); do
      sleep 2
      echo "INSERT INTO neighbour VALUES($inserts);" >&"$shell_fd"
      inserts=$((inserts + 1))
    done
  fi
  for p in "${pids[@]}"; do wait "$p" || true; done
  if [[ -n "$shell_pid" ]]; then
    [[ "$kind" == reader ]] && echo "COMMIT;" >&"$shell_fd"
    exec {shell_fd}>&-
    wait "$shell_pid" || true
  fi

  # The build's own opening first, as the next command would meet the project.
  "$program" --project "$project" --json status >/dev/null 2>>"$logs/after.err" || true
  local written=("$logs"/server "$logs"/writer?)
  [[ "$kind" == other ]] && written+=("$logs/neighbour")
  acked_ids "${written[@]}" >"$dir/acked"
  local rows="-"
  if [[ "$kind" == writer || "$kind" == between ]]; then
    rows="$(sqlite3 "$db" "SELECT count(*) FROM neighbour;" 2>&1 | tail -1 | cut -c1-24 || true) of $inserts"
  fi
  {
    echo "acked=$(wc -l <"$dir/acked")"
    echo "failed=$(cat "$logs"/server "$logs"/writer? | awk '$2 == "fail"' | wc -l)"
    echo "kept=$(kept_in_index "$db" "$dir/acked")"
    echo "integrity=$(integrity "$db")"
    echo "aside=$(set_aside "$project/.corvane")"
    echo "belong=$(cat "$logs"/*.err 2>/dev/null | grep -c 'does not belong' || true)"
    echo "stderr=$(cat "$logs"/*.err 2>/dev/null | wc -l)"
    echo "shell_errors=$(grep -c -i 'error' "$logs/shell.out" 2>/dev/null || true)"
    echo "rows=$rows"
  } >"$dir/figures"
}

for kind in "${cases[@]}"; do
  echo "neighbours: $kind ($seconds s)" >&2
  run_case 0 "$kind" "$work/$kind-a" &
  first=$!
  run_case 1 "$kind" "$work/$kind-b" &
  second=$!
  wait "$first" || true
  wait "$second" || true
done

# Prints one figure of a case's figures file.
figure() { sed -n "s/^$2=//p" "$1/figures"; }

echo
echo "A = ${programs[0]}"
echo "B = ${programs[1]}"
echo "$seconds s a case, $tasks tasks, seed $seed"
echo
printf '%-8s %-5s %6s %6s %6s %-24.24s %-13s %7s %6s %6s %-14s\n' case build acked kept failed integrity "set aside" \
  "belong" stderr "shell" "neighbour rows"
for kind in "${cases[@]}"; do
  for i in 0 1; do
    d="$work/$kind-${names[$i],,}"
    printf '%-8s %-5s %6s %6s %6s %-24.24s %-13s %7s %6s %6s %-14s\n' "$kind" "${names[$i]}" "$(figure "$d" acked)" \
      "$(figure "$d" kept)" "$(figure "$d" failed)" "$(figure "$d" integrity)" "$(figure "$d" aside)" \
      "$(figure "$d" belong)" "$(figure "$d" stderr)" "$(figure "$d" shell_errors)" "$(figure "$d" rows)"
  done
done
echo
echo "acked: writes acknowledged (the other build's server's included in \"other\"); kept: of them in the live"
echo "index; failed: write calls and commands that failed; belong: \"does not belong\" notices; stderr: lines"
echo "the programs wrote there; shell: error lines of the sqlite3 shell; neighbour rows: the writer's rows left"
