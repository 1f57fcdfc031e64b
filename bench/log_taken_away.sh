#!/usr/bin/env bash
# Run: bench/log_taken_away.sh A B [--tries 5] [--cases one,two,killed,burst] [--keep]
#      (A and B: paths of corvane-cli, or commits of this repository, built by
#       bench/earlier_build.sh; about a minute a try of every case for both builds)
#
# Another program's reader inside its transaction while `index.db-wal` is taken away under the
# build's processes, the reader ending after every one of them let go: what each build keeps of
# its acknowledged writes. Each try of each case starts from a new project (`init`, one task):
#   one     a server writes once; a `sqlite3` shell begins `BEGIN; SELECT count(*) FROM tasks;`;
#           the server writes six rounds of two `task.update`s; `-wal` is removed; the server
#           writes once more and ends; the shell ends its transaction and exits last
#   two     two servers and the shell: each server writes, the shell begins, both write three
#           rounds; `-wal` is removed; each server writes, a command writes, both servers end;
#           the shell ends last
#   killed  a server writes once, the shell begins, the server writes three rounds and is
#           killed; `-wal` is removed; two commands write; the shell ends last (the killed
#           server's unfolded writes go with the log; those after the removal must stay)
#   burst   a server sends bursts of 20 `task.update`s with the shell in its transaction, `-wal`
#           removed after the second of four; the shell ends last
# `replaced` in place of `removed`: --replace puts a copy of another project's log at `-wal`.
# Afterwards a command of the build opens the project (`status`), and for each try: the writes
# acknowledged, those not in the live index (their audit ids), `PRAGMA integrity_check`, whether
# `index.rebuild` succeeds, and the notices of kept copies that could not be brought in.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

usage() {
  echo "usage: bench/log_taken_away.sh A B [--tries N] [--cases one,two,killed,burst] [--replace] [--keep]" >&2
  exit 2
}
[[ $# -ge 2 ]] || usage
source bench/ab_programs.sh
programs=("$(program_of "$1")" "$(program_of "$2")")
shift 2
tries=5
keep=false
replace=false
cases=(one two killed burst)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tries) tries="$2"; shift 2 ;;
    --keep) keep=true; shift ;;
    --replace) replace=true; shift ;;
    --cases) IFS=, read -r -a cases <<<"$2"; shift 2 ;;
    *) usage ;;
  esac
done
need sqlite3 sqlite3
need jq jq

source bench/scratch_home.sh
if $keep; then
  trap - EXIT
  echo "log_taken_away: the projects stay in $work" >&2
fi

# A server of the build on the project, reading calls from a pipe; its answers go to $dir/$name.out.
# Sets server_fd[$name] and server_pid[$name].
declare -A server_fd server_pid server_sent
reader_fd=""

# Runs a program with none of the pipes to the servers and the reader open: a server ends when
# its input ends.
without_pipes() {
  local f
  for f in "${server_fd[@]}" $reader_fd; do exec {f}>&-; done
  exec "$@"
}

start_server() {
  local program="$1" project="$2" dir="$3" name="$4"
  mkfifo "$dir/$name.in"
  (without_pipes "$program" --project "$project" serve --client-name "$name" <"$dir/$name.in" \
    >"$dir/$name.out" 2>"$dir/$name.err") &
  server_pid[$name]=$!
  local fd
  exec {fd}>"$dir/$name.in"
  server_fd[$name]=$fd
  server_sent[$name]=0
}

# Sends $3 `task.update` calls to the server $2 at once, and waits for their answers.
server_writes() {
  local dir="$1" name="$2" count="$3" title="$4" i
  for ((i = 0; i < count; i++)); do
    server_sent[$name]=$((server_sent[$name] + 1))
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"task.update","arguments":{"id":"T-001","title":"%s %d"}}}\n' \
      "${server_sent[$name]}" "$title" "$i" >&"${server_fd[$name]}"
  done
  local waited=0
  while (($(grep -c '"id"' "$dir/$name.out" || true) < server_sent[$name])); do
    sleep 0.02
    waited=$((waited + 1))
    ((waited < 1500)) || { echo "log_taken_away: $name answers no more" >&2; return 1; }
  done
}

end_server() {
  local name="$1" fd="${server_fd[$1]}"
  unset 'server_fd[$name]'
  exec {fd}>&-
  wait "${server_pid[$name]}" || true
}

kill_server() {
  local name="$1"
  kill -9 "${server_pid[$name]}"
  wait "${server_pid[$name]}" 2>/dev/null || true
  local fd="${server_fd[$name]}"
  unset 'server_fd[$name]'
  exec {fd}>&-
}

command_writes() {
  local program="$1" project="$2" dir="$3" title="$4"
  (without_pipes "$program" --project "$project" task update T-001 --title "$title" --json) \
    >>"$dir/commands.out" 2>>"$dir/commands.err" || echo "command failed" >>"$dir/commands.err"
}

# Another program's read transaction, held until `end_reader`.
start_reader() {
  local db="$1" dir="$2"
  mkfifo "$dir/shell.in"
  (without_pipes sqlite3 "$db" <"$dir/shell.in" >"$dir/shell.out" 2>&1) &
  reader_pid=$!
  exec {reader_fd}>"$dir/shell.in"
  echo "BEGIN; SELECT count(*) FROM tasks;" >&"$reader_fd"
  local waited=0
  while [[ ! -s "$dir/shell.out" ]] && ((waited < 500)); do sleep 0.02; waited=$((waited + 1)); done
}

end_reader() {
  echo "COMMIT;" >&"$reader_fd"
  local fd="$reader_fd"
  reader_fd=""
  exec {fd}>&-
  wait "$reader_pid" || true
}

# A log of another project beside the scratch folder, with frames of the same page size.
another_log() {
  local program="$1"
  if [[ ! -f "$work/their-log" ]]; then
    mkdir -p "$work/other"
    "$program" init "$work/other" --name Other --json >/dev/null
    # Copied while the shell still has it open, before its last close folds and removes it.
    sqlite3 "$work/other/.corvane/index.db" >/dev/null <<SQL
PRAGMA wal_autocheckpoint = 0;
CREATE TABLE theirs (x);
INSERT INTO theirs VALUES (zeroblob(20000));
.shell cp "$work/other/.corvane/index.db-wal" "$work/their-log"
SQL
  fi
}

# The audit ids the answers in the files name (a server's answer holds its JSON as text).
audit_ids() {
  cat "$@" 2>/dev/null | grep -o 'audit_id[^0-9a-f]*[0-9a-f-]\{36\}' | grep -o '[0-9a-f-]\{36\}$' |
    sort -u
}

take_log_away() {
  local data="$1"
  if $replace; then
    cp "$work/their-log" "$data/their-log"
    mv "$data/their-log" "$data/index.db-wal"
  else
    rm -f "$data/index.db-wal"
  fi
}

# One try of a case for the build $1 (0 or 1) in the folder $3; writes its figures into $3/figures.
run_try() {
  set +e
  local i="$1" kind="$2" dir="$3"
  local program="${programs[$i]}" project="$dir/project"
  local data="$project/.corvane" db="$dir/project/.corvane/index.db"
  mkdir -p "$dir" "$project"
  "$program" init "$project" --name Refold --json >/dev/null
  "$program" --project "$project" task create --title first --json >/dev/null
  case "$kind" in
    one)
      start_server "$program" "$project" "$dir" s1
      server_writes "$dir" s1 1 before
      start_reader "$db" "$dir"
      for r in 1 2 3 4 5 6; do
        server_writes "$dir" s1 1 "round $r a"
        server_writes "$dir" s1 1 "round $r b"
      done
      take_log_away "$data"
      server_writes "$dir" s1 1 after
      end_server s1
      end_reader
      ;;
    two)
      start_server "$program" "$project" "$dir" s1
      start_server "$program" "$project" "$dir" s2
      server_writes "$dir" s1 1 "one before"
      server_writes "$dir" s2 1 "two before"
      start_reader "$db" "$dir"
      for r in 1 2 3; do
        server_writes "$dir" s1 1 "one round $r"
        server_writes "$dir" s2 1 "two round $r"
      done
      take_log_away "$data"
      server_writes "$dir" s1 1 "one after"
      server_writes "$dir" s2 1 "two after"
      command_writes "$program" "$project" "$dir" "command after"
      end_server s1
      end_server s2
      end_reader
      ;;
    killed)
      start_server "$program" "$project" "$dir" s1
      server_writes "$dir" s1 1 before
      # What the server wrote before the reader began is folded once it has been idle.
      sleep 1.5
      start_reader "$db" "$dir"
      for r in 1 2 3; do server_writes "$dir" s1 1 "round $r"; done
      kill_server s1
      take_log_away "$data"
      command_writes "$program" "$project" "$dir" "command after"
      command_writes "$program" "$project" "$dir" "command after again"
      end_reader
      ;;
    burst)
      start_server "$program" "$project" "$dir" s1
      start_reader "$db" "$dir"
      for b in 1 2 3 4; do
        server_writes "$dir" s1 20 "burst $b"
        ((b == 2)) && take_log_away "$data"
      done
      end_server s1
      end_reader
      ;;
  esac
  # The build's own opening first, as the next command would meet the project.
  "$program" --project "$project" --json status >/dev/null 2>>"$dir/after.err"
  audit_ids "$dir"/*.out >"$dir/acked"
  # The writes of the killed server that the removal of its unfolded log took are the damage's:
  # only those acknowledged after the removal count for that case.
  if [[ "$kind" == killed ]]; then
    audit_ids "$dir/commands.out" >"$dir/acked"
  fi
  local lost=0 id
  while read -r id; do
    [[ "$(sqlite3 "$db" "SELECT count(*) FROM audit_log WHERE id = '$id'" 2>&1)" == 1 ]] ||
      lost=$((lost + 1))
  done <"$dir/acked"
  local rebuilt
  rebuilt="$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"index.rebuild","arguments":{}}}' |
    "$program" --project "$project" serve --client-name rebuild 2>>"$dir/after.err" |
    grep -q '"isError":false' && echo ok || echo failed)"
  {
    echo "acked=$(wc -l <"$dir/acked")"
    echo "lost=$lost"
    echo "integrity=$(sqlite3 "$db" 'PRAGMA integrity_check' 2>&1 | head -1)"
    echo "rebuild=$rebuilt"
    echo "unmerged=$(cat "$dir"/*.err 2>/dev/null | grep -c 'could not be brought into the index' || true)"
  } >"$dir/figures"
}

figure() { sed -n "s/^$2=//p" "$1/figures"; }

$replace && another_log "${programs[0]}"
printf '%-8s %-5s %5s %7s %6s %10s %8s %9s\n' case build tries acked lost "lost tries" integrity unmerged
for kind in "${cases[@]}"; do
  for t in $(seq 1 "$tries"); do
    run_try 0 "$kind" "$work/$kind-$t-a" &
    first=$!
    run_try 1 "$kind" "$work/$kind-$t-b" &
    second=$!
    wait "$first" || true
    wait "$second" || true
  done
  for s in a b; do
    acked=0 lost=0 lost_tries=0 bad=0 unmerged=0 rebuild_failed=0
    for t in $(seq 1 "$tries"); do
      d="$work/$kind-$t-$s"
      acked=$((acked + $(figure "$d" acked)))
      l="$(figure "$d" lost)"
      lost=$((lost + l))
      ((l > 0)) && lost_tries=$((lost_tries + 1))
      [[ "$(figure "$d" integrity)" == ok ]] || bad=$((bad + 1))
      [[ "$(figure "$d" rebuild)" == ok ]] || rebuild_failed=$((rebuild_failed + 1))
      unmerged=$((unmerged + $(figure "$d" unmerged)))
    done
    name=A
    [[ "$s" == b ]] && name=B
    printf '%-8s %-5s %5d %7d %6d %10s %8s %9d%s\n' "$kind" "$name" "$tries" "$acked" "$lost" \
      "$lost_tries" "$((tries - bad)) ok" "$unmerged" \
      "$( ((rebuild_failed > 0)) && echo " (rebuild failed $rebuild_failed)")"
  done
done
