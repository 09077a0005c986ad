#!/usr/bin/env bash
# Cold start and memory of the program on a private X server (Xvfb with openbox), once with
# the desktop backend and once headless, in the same run:
#   start → first window of the program mapped on the screen (desktop), or → the application
#   window's address printed (headless); then the resident memory of every process the program
#   started (WebKit's web and network processes included), summed, after the windows settled.
# Usage: bench/desktop_start.sh <orvi-daruza> <web root> [runs] [screenshot folder]
set -euo pipefail
exe=$(readlink -f "$1")
web=$(readlink -f "$2")
runs=${3:-3}
shots=${4:-}

work=$(mktemp -d)
cleanup() {
  for p in ${pids:-}; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" >/dev/null 2>&1 &
pids="$!"
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids="$pids $!"
dbus-daemon --session --nofork --print-address=4 4>"$work/bus" >/dev/null 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do [[ -s "$work/bus" ]] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 ORVI_WEB_ROOT="$web"
sleep 0.5

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Resident kilobytes of a process and all its descendants.
tree_rss() {
  local total=0 p
  for p in $(ps -o pid= --ppid "$1" || true) ; do total=$(( total + $(tree_rss "$p") )); done
  local own
  own=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
  echo $(( total + ${own:-0} ))
}

# The program's own resident kilobytes and each child's, by name.
tree_names() {
  echo -n "own $(awk '/^VmRSS:/ {print $2}' "/proc/$1/status") kB;"
  { ps -o comm=,rss= --ppid "$1" || true; } | awk '{printf " %s %s kB;", $1, $2}'
}

one_run() {  # mode → "start_ms rss_kb processes"
  local mode=$1 home="$work/home-$1-$RANDOM"
  mkdir -p "$home"
  local args=()
  [[ $mode == headless ]] && args=(--headless)
  local t0 t1 pid
  t0=$(now_ms)
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" "$exe" "${args[@]}" >"$home/out" 2>"$home/err" &
  pid=$!
  while true; do
    if [[ $mode == desktop ]]; then
      xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1 && break
    else
      grep -q "^application window:" "$home/out" 2>/dev/null && break
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early: $(cat "$home/err" | tail -3)" >&2; return 1; }
    sleep 0.01
  done
  t1=$(now_ms)
  sleep 3
  local rss names
  rss=$(tree_rss "$pid")
  names=$(tree_names "$pid")
  if [[ -n $shots && $mode == desktop ]]; then
    mkdir -p "$shots"
    import -window root "$shots/desktop-program-start.png" 2>/dev/null || true
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
      XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" "$exe" --settings >/dev/null 2>&1 || true
    sleep 3
    import -window root "$shots/desktop-program-settings.png" 2>/dev/null || true
  fi
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$(( t1 - t0 )) $rss $names"
}

for mode in ${MODES:-desktop headless}; do
  for i in $(seq "$runs"); do
    read -r ms kb names < <(one_run "$mode")
    echo "$mode run $i: first window ${ms} ms, resident ${kb} kB (children: ${names:-none})"
  done
done
