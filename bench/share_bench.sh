#!/usr/bin/env bash
# Run: bench/share_bench.sh A B [--tasks 100,10000] [--calls 500] [--bursts 64,200] [--repeat 5]
#                              [--slow-repeat 3] [--only abcd]
#      (A and B: paths of corvane-cli, or commits of this repository, built by
#       bench/earlier_build.sh; about 9 minutes with the defaults when B waits out busy timeouts)
#
# Measures two builds in the same run, interleaved call by call or run by run, each on its own
# copy of a generated project (100 and 10,000 tasks), where the index is shared:
#   a. a server answering 500 `task.update` one at a time: median and p90 wall time per call, the
#      server's processor time, its fsync + fdatasync calls (strace, filtered to those calls)
#   b. bursts of 64 and of 200 `task.update` written at once: the time to the first answer and to
#      the last (median of 5)
#   c. a command `task update` (answer printed, exit), two commands 50 ms apart (the second's
#      exit, one pair) and a server's `task.update`, alone and while a `sqlite3` shell holds a read
#      transaction (`BEGIN; SELECT count(*) FROM tasks;`) on the index
#   d. a second server's `search` alone, while a command waits for the project lock another
#      process holds, and while two commands write beside a `sqlite3` reader; and a server's
#      `search` sent right behind its own `task.update` beside a reader (the read's answer time)
# and prints each figure for A and B and the ratio B/A. The projects are made under $TMPDIR (/tmp
# when unset): TMPDIR=/dev/shm takes the figures on tmpfs, where no sync waits for a disk.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -lt 2 ]]; then
  echo "usage: bench/share_bench.sh A B [--tasks LIST] [--calls N] [--bursts LIST] [--repeat N] [--slow-repeat N] [--only abcd]" >&2
  exit 2
fi
source bench/ab_programs.sh
a="$(program_of "$1")"
b="$(program_of "$2")"
shift 2
need sqlite3 sqlite3
need strace strace
build_share_tool

source bench/scratch_home.sh
"$share_tool" compare --a "$a" --b "$b" --work "$work" "$@"
