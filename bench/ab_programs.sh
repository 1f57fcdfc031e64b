# Sourced by the A/B benchmark scripts: `program_of ARG` prints the path of a corvane-cli given as
# a path, or, for a commit of this repository, of the program bench/earlier_build.sh builds of it.
program_of() {
  if [[ -x "$1" && -f "$1" ]]; then
    realpath "$1"
  else
    bench/earlier_build.sh "$1"
  fi
}

# Installs a Debian package when its program is missing, as scripts/setup installs (as root, or
# through sudo); false when the program is still missing.
need() {
  local program="$1" package="$2"
  command -v "$program" >/dev/null && return 0
  local sudo=""
  [[ "$(id -u)" == 0 ]] || sudo="sudo"
  if command -v apt-get >/dev/null && { [[ -z "$sudo" ]] || command -v sudo >/dev/null; }; then
    echo "installing $package" >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$package" >/dev/null 2>&1 ||
      { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$package" >/dev/null; } || true
  fi
  command -v "$program" >/dev/null || { echo "$program is needed (Debian package $package)" >&2; return 1; }
}

# Builds the benchmarks' helper program (release preset) and sets $share_tool to its path.
build_share_tool() {
  cmake --preset release >/dev/null
  cmake --build --preset release --target corvane_bench_share -j4 >/dev/null
  share_tool="$PWD/build/release/bench/corvane_bench_share"
}
