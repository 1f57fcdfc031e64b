# Sourced by the benchmark scripts: makes a scratch folder, $work, removed on exit, and keeps
# settings and logs away from the real home folder by pointing them into it.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export CORVANE_SETTINGS_PATH="$work/home/settings.json" CORVANE_PLUGINS_DIR="$work/home/plugins"
export CORVANE_LOG_DIR="$work/home/logs"
