#!/usr/bin/env bash
# Run: bench/earlier_build.sh COMMIT [preset]      (release preset by default)
#
# Builds `corvane-cli` of an earlier commit of this repository, to measure it beside this tree's
# program in the same run, and prints the path of the program. The commit is checked out in a
# detached worktree at build/earlier/<short hash> and built there with the preset, the program's
# target only (no tests, no benchmarks). A second call with the same commit and preset reuses
# the worktree and its build; only the path is printed on standard output, the build's own
# output goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: bench/earlier_build.sh COMMIT [preset]" >&2
  exit 2
fi
preset="${2:-release}"
sha="$(git rev-parse --verify --quiet "$1^{commit}")" || {
  echo "earlier_build: no commit $1 in this repository" >&2
  exit 2
}
short="$(git rev-parse --short=7 "$sha")"
tree="$PWD/build/earlier/$short"
program="$tree/build/$preset/apps/corvane-cli"

if [[ ! -e "$tree/.git" ]]; then
  mkdir -p build/earlier
  # --force: the folder may have been removed while the repository still lists it as a worktree.
  git worktree add --force --detach "$tree" "$sha" >&2
fi
# The worktree is the commit's own: never built from anything else.
if [[ "$(git -C "$tree" rev-parse HEAD)" != "$sha" ]]; then
  echo "earlier_build: $tree holds $(git -C "$tree" rev-parse --short HEAD), not $short" >&2
  exit 1
fi

(
  cd "$tree"
  if [[ ! -f "build/$preset/build.ninja" ]]; then
    cmake --preset "$preset" --no-warn-unused-cli \
      -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >&2
  fi
  # Ninja rebuilds nothing when the program is up to date; -j4 leaves the machine to others.
  cmake --build --preset "$preset" --target corvane-cli -j4 >&2
)
echo "$program"
