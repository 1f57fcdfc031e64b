#!/usr/bin/env bash
# Run: bench/unread_log.sh A B [--tries 5] [--keep]
#      (A and B: paths of corvane-cli, or commits of this repository, built by
#       bench/earlier_build.sh; about a minute with the defaults)
#
# `index.db` moved aside (`mv index.db index.db.bak`) or removed while a server of the build has
# commits in the log not yet folded into the file (it wrote 10 keyed `task.create` calls just
# before), the server still running or killed, then a command of the build (`task list`) or
# another server of the build (`task.list`) opens the project first. A running server then writes
# once more and ends; a command retries the last keyed call with its key. Afterwards, for each
# build and case: of the acknowledged audit ids, how many are in the live index, in the moved file
# (read with its -wal, as SQLite reads it) or in the copies kept in `.corvane`, and how many are in
# none (lost); whether the keyed retry made a second task, and whether the process that opened
# the project first or the retry said that the new index starts without the audit history and
# idempotency keys; `PRAGMA integrity_check` of the live index and an `index.rebuild` through a server. The two
# builds run each try one after the other, on projects of their own. --keep leaves the scratch
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

usage() {
  echo "usage: bench/unread_log.sh A B [--tries N] [--keep]" >&2
  exit 2
}
[[ $# -ge 2 ]] || usage
source bench/ab_programs.sh
programs=("$(program_of "$1")" "$(program_of "$2")")
shift 2
tries=5
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tries) tries="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
need sqlite3 sqlite3
source bench/scratch_home.sh
[[ "$keep" == 0 ]] || trap 'echo "kept $work" >&2' EXIT

told_words="starts without the audit history and idempotency keys"

# The audit id in an answer (a command's JSON or a server's tool result).
audit_id_of() {
  grep -o 'audit_id[^0-9a-f]*[0-9a-f][0-9a-f-]*' <<<"$1" | head -1 | sed 's/.*[^0-9a-f-]//'
}

# Which of the ids in the file IDS the database DB holds, read from a copy of it and its -wal (the
# copy is read, so that nothing of the project's own files changes); one a line.
ids_in() {
  local db="$1" ids="$2" scratch
  [[ -s "$db" ]] || return 0
  scratch="$(mktemp -d)"
  cp "$db" "$scratch/db"
  [[ ! -f "$db-wal" ]] || cp "$db-wal" "$scratch/db-wal"
  {
    echo "CREATE TEMP TABLE acked(id TEXT PRIMARY KEY);"
    awk '{ printf "INSERT OR IGNORE INTO acked VALUES(%c%s%c);\n", 39, $1, 39 }' "$ids"
    echo "SELECT id FROM acked WHERE id IN (SELECT id FROM main.audit_log);"
  } | sqlite3 "$scratch/db" 2>/dev/null || true
  rm -rf "$scratch"
}

# One try of one case with the program PROGRAM in the folder DIR; prints
# "acked live moved copies lost duplicate untold integrity rebuild".
one_try() {
  local program="$1" dir="$2" done_to="$3" server="$4" first="$5" n="$6"
  local project="$dir/p" data="$dir/p/.corvane" i reply id
  mkdir -p "$dir"
  "$program" init "$project" --name Bench >/dev/null 2>&1
  : >"$dir/ids"
  coproc SERVER { cd "$project" && exec "$program" serve --client-name bench 2>"$dir/server.err"; }
  local server_pid=$SERVER_PID
  for i in $(seq 1 10); do
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"task.create","arguments":{"title":"Keyed %d","idempotency_key":"key-%d-%d"}}}\n' \
      "$i" "$i" "$n" "$i" >&"${SERVER[1]}"
    IFS= read -r -t 30 reply <&"${SERVER[0]}" || reply=""
    id="$(audit_id_of "$reply")"
    [[ -z "$id" ]] || echo "$id" >>"$dir/ids"
  done
  if [[ "$server" == killed ]]; then
    kill -9 "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # Within the second after the last answer, before a server idle that long folds its log.
  if [[ "$done_to" == moved ]]; then
    mv "$data/index.db" "$data/index.db.bak"
  else
    rm "$data/index.db"
  fi
  : >"$dir/told"
  if [[ "$first" == command ]]; then
    "$program" --project "$project" --json task list >/dev/null 2>>"$dir/told" || true
  else
    # Another server, that opens the project as it starts and answers one call.
    printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"task.list","arguments":{}}}\n' |
      (cd "$project" && timeout 60 "$program" serve --client-name bench 2>>"$dir/told") >>"$dir/told" || true
  fi
  if [[ "$server" == running ]]; then
    printf '{"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"task.create","arguments":{"title":"After"}}}\n' >&"${SERVER[1]}"
    IFS= read -r -t 30 reply <&"${SERVER[0]}" || reply=""
    id="$(audit_id_of "$reply")"
    [[ -z "$id" ]] || echo "$id" >>"$dir/ids"
    exec {SERVER[1]}>&-
    wait "$server_pid" 2>/dev/null || true
  fi
  local retry
  retry="$("$program" --project "$project" --json task create --title "Keyed 10" \
    --idempotency-key "key-$n-10" 2>>"$dir/told")" || true
  echo "$retry" >>"$dir/told"
  local acked live moved copies lost duplicate untold integrity rebuild
  acked="$(wc -l <"$dir/ids")"
  ids_in "$data/index.db" "$dir/ids" | sort -u >"$dir/in-live"
  : >"$dir/in-moved"
  [[ "$done_to" != moved ]] || ids_in "$data/index.db.bak" "$dir/ids" | sort -u >"$dir/in-moved"
  : >"$dir/in-copies"
  local copy
  for copy in "$data"/index.db.damaged-*; do
    [[ -f "$copy" && "$copy" != *-wal && "$copy" != *-shm ]] || continue
    ids_in "$copy" "$dir/ids" >>"$dir/in-copies"
  done
  live="$(wc -l <"$dir/in-live")"
  moved="$(wc -l <"$dir/in-moved")"
  copies="$(sort -u "$dir/in-copies" | wc -l)"
  lost="$(sort -u "$dir/ids" | comm -23 - <(sort -u "$dir/in-live" "$dir/in-moved" "$dir/in-copies") | wc -l)"
  duplicate=0
  [[ "$(grep -lx 'title: Keyed 10' "$project"/tasks/*.md 2>/dev/null | wc -l)" -le 1 ]] || duplicate=1
  untold=0
  [[ "$duplicate" == 0 ]] || grep -q "$told_words" "$dir/told" || untold=1
  # Whether the log of the file that left is kept in `.corvane`, beside the moved file or a copy.
  local log_kept=0
  [[ -z "$(find "$data" -maxdepth 1 -name 'index.db?*-wal' -size +0 -print -quit)" ]] || log_kept=1
  integrity="$(sqlite3 "$data/index.db" 'PRAGMA integrity_check;' 2>&1 | head -1 | tr -s ' ' _)"
  rebuild=failed
  printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"index.rebuild","arguments":{}}}\n' |
    (cd "$project" && timeout 60 "$program" serve --client-name bench 2>/dev/null) | grep -q '"isError":false' &&
    rebuild=ok
  echo "$acked $live $moved $copies $lost $log_kept $duplicate $untold $integrity $rebuild"
}

printf '%-8s %-8s %-8s %-5s %6s %6s %6s %6s %6s %6s %8s %6s %6s %9s %7s\n' case server first build \
  tries acked live moved copies lost log-kept dup untold "integrity" rebuild
for done_to in moved deleted; do
  for server in running killed; do
    for first in command server; do
      declare -A sum=()
      for t in $(seq 1 "$tries"); do
        for b in 0 1; do
          row=($(one_try "${programs[$b]}" "$work/$done_to-$server-$first/$b/$t" "$done_to" "$server" "$first" "$t"))
          for k in 0 1 2 3 4 5 6 7; do sum[$b,$k]=$((${sum[$b,$k]:-0} + row[k])); done
          [[ "${row[8]}" == ok ]] || sum[$b,bad]=$((${sum[$b,bad]:-0} + 1))
          [[ "${row[9]}" == ok ]] || sum[$b,rebuild]=$((${sum[$b,rebuild]:-0} + 1))
        done
      done
      for b in 0 1; do
        printf '%-8s %-8s %-8s %-5s %6d %6d %6d %6d %6d %6d %8d %6d %6d %9d %7d\n' "$done_to" "$server" "$first" \
          "$(echo AB | cut -c$((b + 1)))" "$tries" "${sum[$b,0]}" "${sum[$b,1]}" "${sum[$b,2]}" \
          "${sum[$b,3]}" "${sum[$b,4]}" "${sum[$b,5]}" "${sum[$b,6]}" "${sum[$b,7]}" "${sum[$b,bad]:-0}" \
          "${sum[$b,rebuild]:-0}"
      done
      unset sum
    done
  done
done
echo
echo "acked: answered writes (10 keyed creates, and one more of a running server after the event);"
echo "live / moved / copies: of them in the live index, in index.db.bak read with its -wal, in the"
echo "copies .corvane keeps; lost: in none of them (SQLite reads no removed file's log alone); log-kept:"
echo "tries where the log of the file that left is kept in .corvane (beside it, or a copy's); dup: tries"
echo "whose keyed retry made a second task; untold:"
echo "of those, the ones where neither the first opener nor the retry said the new index starts"
echo "without the history; integrity / rebuild: tries whose live index was not ok / whose rebuild failed."
