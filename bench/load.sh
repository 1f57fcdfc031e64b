# Sourced by bench/soak.sh, bench/neighbours.sh and bench/settle_bench.sh: the task files, the
# command loads and the checks of a project once every process has stopped. Needs LC_ALL=C (the
# decimal point of $EPOCHREALTIME).
#
# A load's log has a line per call: "<unix time ms> ok|fail <ms> <audit id or -> [why]", the form
# of corvane_bench_share's client, which also writes "<ms> first <ms> <id> ok|fail" for the first
# answer of a burst and "<ms> burst <ms>" when a burst is answered.

# N task files T-00001.md ... in the folder DIR (made if missing), each with a title, a status, a
# priority and a line of body.
#   write_tasks DIR N
write_tasks() {
  mkdir -p "$1"
  awk -v dir="$1" -v n="$2" 'BEGIN {
    for (i = 1; i <= n; i++) {
      f = sprintf("%s/T-%05d.md", dir, i)
      printf "---\nid: T-%05d\ntitle: Generated task %d\nstatus: todo\npriority: medium\n---\n\nBody of task %d.\n", i, i, i > f
      close(f)
    }
  }'
}

# Milliseconds since the epoch.
now_ms() {
  local t="${EPOCHREALTIME/./}"
  echo $((t / 1000))
}

# One command write, logged: `task update` of the task TASK (a number), or with TASK "create" a
# `task create`. Its standard error goes to LOG.err.
#   command_write PROGRAM PROJECT LOG TITLE TASK
command_write() {
  local program="$1" project="$2" log="$3" title="$4" task="$5" out rc=0 t0 t1 id
  t0="$(now_ms)"
  if [[ "$task" == create ]]; then
    out="$("$program" --project "$project" --json task create --title "$title" 2>>"$log.err")" || rc=$?
  else
    out="$("$program" --project "$project" --json task update "$(printf 'T-%05d' "$task")" --title "$title" \
      2>>"$log.err")" || rc=$?
  fi
  t1="$(now_ms)"
  id="$(sed -n 's/.*"audit_id": *"\([0-9a-f-]*\)".*/\1/p' <<<"$out" | head -1)"
  if [[ $rc == 0 && -n "$id" ]]; then
    echo "$t1 ok $((t1 - t0)) $id"
  else
    echo "$t1 fail $((t1 - t0)) - exit $rc"
  fi >>"$log"
}

# A command writer until the epoch second DEADLINE: `task update` of one of the first TASKS
# tasks, one in five a `task create`; with PAUSE, that many seconds between two commands.
#   command_writer PROGRAM PROJECT LOG NAME SEED TASKS DEADLINE [PAUSE]
command_writer() {
  local program="$1" project="$2" log="$3" name="$4" tasks="$6" deadline="$7" pause="${8:-0}" n=0
  RANDOM="$5"
  while ((EPOCHSECONDS < deadline)); do
    if ((RANDOM % 5 == 0)); then
      command_write "$program" "$project" "$log" "Load $name $n" create
    else
      command_write "$program" "$project" "$log" "Load $name $n" $((RANDOM % tasks + 1))
    fi
    n=$((n + 1))
    [[ "$pause" == 0 ]] || sleep "$pause"
  done
}

# A command reader until the epoch second DEADLINE: `search` of a word (KIND search) or `task
# list` (KIND list).
#   command_reader PROGRAM PROJECT LOG KIND SEED DEADLINE
command_reader() {
  local program="$1" project="$2" log="$3" kind="$4" deadline="$6" rc t0 t1
  local words=(Generated task Body Load Soak elsewhere)
  RANDOM="$5"
  while ((EPOCHSECONDS < deadline)); do
    t0="$(now_ms)"
    rc=0
    if [[ "$kind" == search ]]; then
      "$program" --project "$project" --json search "${words[RANDOM % ${#words[@]}]}" --limit 50 \
        >/dev/null 2>>"$log.err" || rc=$?
    else
      "$program" --project "$project" --json task list --limit 50 >/dev/null 2>>"$log.err" || rc=$?
    fi
    t1="$(now_ms)"
    if [[ $rc == 0 ]]; then echo "$t1 ok $((t1 - t0))"; else echo "$t1 fail $((t1 - t0)) - exit $rc"; fi >>"$log"
  done
}

# The audit ids of the acknowledged writes in the logs named, one a line.
acked_ids() {
  cat "$@" | awk '($2 == "ok" && $4 != "-") || ($2 == "first" && $5 == "ok" && $4 != "-") { print $4 }'
}

# The audit ids of the acknowledged writes sent after the unix time MS (milliseconds), in the
# logs named after it: a line's time less its milliseconds is when its call was sent.
acked_ids_after() {
  local after="$1"
  shift
  cat "$@" | awk -v t="$after" '$1 - $3 > t && (($2 == "ok" && $4 != "-") || ($2 == "first" && $5 == "ok" && $4 != "-")) { print $4 }'
}

# How many of the ids in the file IDS are in the audit log of the index DB (or why it cannot say).
kept_in_index() {
  local db="$1" ids="$2"
  if [[ ! -f "$db" ]]; then
    echo "no index.db"
    return
  fi
  {
    echo "CREATE TEMP TABLE acked(id TEXT PRIMARY KEY);"
    echo "BEGIN;"
    awk '{ printf "INSERT OR IGNORE INTO acked VALUES(%c%s%c);\n", 39, $1, 39 }' "$ids"
    echo "COMMIT;"
    echo "SELECT count(*) FROM acked WHERE id IN (SELECT id FROM main.audit_log);"
  } | sqlite3 "$db" 2>&1 | tail -1 | sed "s/^Runtime error near line [0-9]*: //" | cut -c1-40 || true
}

# The first line of `PRAGMA integrity_check` of the index DB.
integrity() {
  if [[ -f "$1" ]]; then
    sqlite3 "$1" "PRAGMA integrity_check;" 2>&1 | grep -v '^\*\*\* in database' | head -1 | cut -c1-40 || true
  else
    echo "no index.db"
  fi
}

# The files set aside in the data folder DIR (names holding `.aside-` or `damaged-`): how many,
# and their size.
set_aside() {
  find "$1" -maxdepth 1 \( -name '*.aside-*' -o -name '*damaged-*' \) -printf '%s\n' |
    awk '{ n++; s += $1 } END { printf "%d (%.1f MB)", n, s / 1e6 }'
}
