#!/usr/bin/env bash
# Run: bench/soak.sh A B [--seconds 300] [--tasks 1000] [--seed 1] [--damage] [--keep]
#      (A and B: paths of corvane-cli, or commits of this repository, built by
#       bench/earlier_build.sh; the run takes the seconds given plus one to three minutes)
#
# A mixed load on the two builds at the same time, with the same seed, each on its own copy of one
# generated project: three servers (two calling `task.update`, now and then `task.create`, one at a
# time; one sending bursts of 20), two command writers (`task update`, now and then `task
# create`) and two command readers (`search`, `task list`). With --damage, every 5-15 s the same
# damage is done to both projects, drawn from: `index.db-wal` removed, cut short, replaced by
# another project's log; `index.db` deleted, cut short, or an older copy of it renamed over it.
#
# Then, per build: mutations acknowledged, failed writes and reads, the median answer of a
# server's single call and of a burst, the longest stretch without a successful write; and, with
# every process stopped, after one command of the build has opened the project: how many of the
# acknowledged audit ids are in the live index (with --damage also of those whose call was sent
# after the last damage, which no damage can have taken), its `PRAGMA integrity_check`, whether
# `index.rebuild` succeeds, and the files set aside in `.corvane` (names holding `.aside-` or
# `damaged-`): how many, and their size. The damage done is listed, and what the programs wrote
# to their standard error is counted. With --keep the scratch folder (projects, logs) is left.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

usage() {
  echo "usage: bench/soak.sh A B [--seconds N] [--tasks N] [--seed N] [--damage] [--keep]" >&2
  exit 2
}
[[ $# -ge 2 ]] || usage
source bench/ab_programs.sh
source bench/load.sh
programs=("$(program_of "$1")" "$(program_of "$2")")
shift 2
seconds=300
tasks=1000
seed=1
damage=false
keep=false
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --tasks) tasks="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --damage) damage=true; shift ;;
    --keep) keep=true; shift ;;
    *) usage ;;
  esac
done
need sqlite3 sqlite3
build_share_tool

source bench/scratch_home.sh
if $keep; then
  trap - EXIT
  echo "soak: the projects and logs stay in $work" >&2
fi
sides=(a b)

# The task files both copies start from.
write_tasks "$work/template/tasks" "$tasks"

# Another project's log, for the damage that puts it in place of a project's own: a log of
# committed frames left by a shell that does not fold it on closing.
mkdir -p "$work/other/tasks"
cp "$work"/template/tasks/T-0000[1-9].md "$work/other/tasks/"
"${programs[0]}" init "$work/other" --name Other --json >/dev/null
sqlite3 "$work/other/.corvane/index.db" ".dbconfig no_ckpt_on_close on" "PRAGMA wal_autocheckpoint=0;" \
  "UPDATE tasks SET title = title || ' elsewhere';" >/dev/null
cp "$work/other/.corvane/index.db-wal" "$work/other.wal"

for i in 0 1; do
  side="$work/${sides[$i]}"
  mkdir -p "$side/logs"
  cp -a "$work/template" "$side/project"
  "${programs[$i]}" init "$side/project" --name Soak --json >/dev/null
done

start_ms="$(now_ms)"
deadline=$((EPOCHSECONDS + seconds))

# The damage, the same draws for both builds: every 5-15 s one of six.
damager() {
  local project="$1" side="$2" log="$3" kind cut data="$1/.corvane"
  RANDOM="$4"
  local older="$side/older.db"
  while :; do
    sleep $((5 + RANDOM % 11))
    ((EPOCHSECONDS < deadline)) || break
    kind=$((RANDOM % 6))
    cut=$((RANDOM % 100))
    # Now and then a copy of the index, for the damage that renames an older copy over it.
    if ((RANDOM % 3 == 0)) || [[ ! -f "$older" ]]; then cp "$data/index.db" "$older" 2>/dev/null || true; fi
    case "$kind" in
      0) rm -f "$data/index.db-wal" && echo "$(now_ms) index.db-wal removed" ;;
      1) [[ -f "$data/index.db-wal" ]] &&
        truncate -s $(($(stat -c %s "$data/index.db-wal") * cut / 100)) "$data/index.db-wal" &&
        echo "$(now_ms) index.db-wal cut to $cut%" ;;
      2) cp "$work/other.wal" "$side/other.tmp" && mv -f "$side/other.tmp" "$data/index.db-wal" &&
        echo "$(now_ms) index.db-wal replaced by another project's log" ;;
      3) rm -f "$data/index.db" && echo "$(now_ms) index.db deleted" ;;
      4) [[ -f "$data/index.db" ]] &&
        truncate -s $(($(stat -c %s "$data/index.db") * cut / 100)) "$data/index.db" &&
        echo "$(now_ms) index.db cut to $cut%" ;;
      5) [[ -f "$older" ]] && cp "$older" "$side/older.tmp" && mv -f "$side/older.tmp" "$data/index.db" &&
        echo "$(now_ms) an older copy renamed over index.db" ;;
    esac >>"$log" || true
  done
}

pids=()
for i in 0 1; do
  program="${programs[$i]}"
  side="$work/${sides[$i]}"
  project="$side/project"
  logs="$side/logs"
  for k in 1 2 3; do
    burst=1
    [[ $k == 3 ]] && burst=20
    "$share_tool" client --program "$program" --project "$project" --seconds "$seconds" \
      --log "$logs/server$k" --burst "$burst" --tasks "$tasks" --seed $((seed * 100 + k)) --name "server$k" &
    pids+=($!)
  done
  command_writer "$program" "$project" "$logs/writer1" writer1 $((seed * 100 + 11)) "$tasks" "$deadline" &
  pids+=($!)
  command_writer "$program" "$project" "$logs/writer2" writer2 $((seed * 100 + 12)) "$tasks" "$deadline" &
  pids+=($!)
  command_reader "$program" "$project" "$logs/reader1" search $((seed * 100 + 21)) "$deadline" &
  pids+=($!)
  command_reader "$program" "$project" "$logs/reader2" list $((seed * 100 + 22)) "$deadline" &
  pids+=($!)
  if $damage; then
    damager "$project" "$side" "$logs/damage" $((seed * 100 + 31)) &
    pids+=($!)
  fi
done
echo "soak: $seconds s, $tasks tasks, seed $seed, damage $damage" >&2

# Every load ends by itself once the time is up and its call in flight is answered; one that is
# still running three minutes later is stopped.
(
  until_s=$((EPOCHSECONDS + seconds + 180))
  while ((EPOCHSECONDS < until_s)); do sleep 1; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
) >/dev/null 2>&1 &
watchdog=$!
for p in "${pids[@]}"; do wait "$p" || true; done
kill "$watchdog" 2>/dev/null || true
end_ms="$(now_ms)"

# What a build's logs say, and what its project holds now that everything has stopped.
declare -A figure
report() {
  local i="$1" program="${programs[$1]}" side="$work/${sides[$1]}"
  local project="$side/project" logs="$side/logs" data="$side/project/.corvane"
  # Acknowledged mutations: the audit ids of successful answers of servers and writers.
  acked_ids "$logs"/server? "$logs"/writer? >"$side/acked"
  figure[$i,acked]="$(wc -l <"$side/acked")"
  figure[$i,write_failed]="$(cat "$logs"/server? "$logs"/writer? | awk '$2 == "fail" || ($2 == "first" && $5 == "fail")' | wc -l)"
  figure[$i,reads]="$(cat "$logs"/reader? | awk '$2 == "ok"' | wc -l)"
  figure[$i,read_failed]="$(cat "$logs"/reader? | awk '$2 == "fail"' | wc -l)"
  figure[$i,signal]="$(cat "$logs"/reader? "$logs"/writer? | awk '$2 == "fail" && $5 == "exit" && $6 > 128' | wc -l)"
  figure[$i,single]="$(cat "$logs"/server1 "$logs"/server2 | awk '$2 == "ok" { print $3 }' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)]; else print "-" }')"
  figure[$i,burst]="$(awk '$2 == "burst" { print $3 }' "$logs"/server3 | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)]; else print "-" }')"
  figure[$i,stretch]="$(cat "$logs"/server? "$logs"/writer? |
    awk '($2 == "ok" && $4 != "-") || ($2 == "first" && $5 == "ok") { print $1 }' | sort -n |
    awk -v s="$start_ms" -v e="$end_ms" '{ if ($1 - s > m) m = $1 - s; s = $1 } END { if (e - s > m) m = e - s; printf "%.1f", m / 1000 }')"
  figure[$i,notices]="$(cat "$logs"/*.err 2>/dev/null | wc -l)"
  figure[$i,belong]="$(cat "$logs"/*.err 2>/dev/null | grep -c 'does not belong' || true)"

  # The program's own opening first, as the next user's command would meet the project.
  "$program" --project "$project" --json status >/dev/null 2>>"$side/after.err" || true
  figure[$i,kept]="$(kept_in_index "$data/index.db" "$side/acked")"
  figure[$i,distinct]="$(sort -u "$side/acked" | wc -l)"
  # A write sent after the last damage was done has nothing to excuse its loss.
  local last_damage=0
  [[ -s "$logs/damage" ]] && last_damage="$(tail -1 "$logs/damage" | cut -d' ' -f1)"
  acked_ids_after "$last_damage" "$logs"/server? "$logs"/writer? >"$side/acked-late"
  figure[$i,late]="$(wc -l <"$side/acked-late")"
  figure[$i,late_kept]="$(kept_in_index "$data/index.db" "$side/acked-late")"
  figure[$i,integrity]="$(integrity "$data/index.db")"
  local answer
  answer="$(printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"index.rebuild","arguments":{}}}' |
    "$program" --project "$project" serve --client-name soak 2>>"$side/after.err" | grep '"id":2' || true)"
  if [[ "$answer" == *'"isError":false'* ]]; then
    figure[$i,rebuild]=ok
  else
    figure[$i,rebuild]="failed: $(sed -n 's/.*"text":"\([^"]*\).*/\1/p' <<<"$answer" | cut -c1-50)"
  fi
  figure[$i,aside]="$(set_aside "$data")"
}
report 0
report 1

echo
echo "A = ${programs[0]}"
echo "B = ${programs[1]}"
echo "$seconds s, $tasks tasks, seed $seed, damage: $damage"
echo
row() { printf '%-58s %22s %22s\n' "$1" "${figure[0,$2]}" "${figure[1,$2]}"; }
printf '%-58s %22s %22s\n' "" A B
row "mutations acknowledged" acked
row "failed writes (server calls and commands)" write_failed
row "reads answered (commands)" reads
row "failed reads (commands)" read_failed
row "commands ended by a signal (a crash)" signal
row "server single call, median (ms)" single
row "server burst of 20, median to the last answer (ms)" burst
row "longest stretch without a successful write (s)" stretch
row "lines on standard error" notices
row "  of which \"does not belong\"" belong
echo "with every process stopped:"
row "  distinct acknowledged audit ids" distinct
row "  of them in the live index" kept
if $damage; then
  row "  acknowledged, sent after the last damage" late
  row "  of them in the live index" late_kept
fi
row "  integrity_check" integrity
row "  index.rebuild" rebuild
row "  files set aside in .corvane (.aside- / damaged-)" aside
if $damage; then
  echo
  echo "damage done (A's project; B's got the same draws):"
  awk '{ $1 = sprintf("%7.1f s", ($1 - s) / 1000); print "  " $0 }' s="$start_ms" "$work/a/logs/damage" 2>/dev/null || true
fi
