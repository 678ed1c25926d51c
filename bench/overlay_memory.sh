#!/usr/bin/env bash
# Proportional set size (PSS) of the main process with its window and of one overlay process tree (the
# overlay window process with its web engine processes), on the demo race, after they have settled.
# Needs a display:  xvfb-run -a -s "-screen 0 1920x1080x24" bash bench/overlay_memory.sh [build/vantor]
set -euo pipefail
exe=$(realpath "${1:-build/vantor}")
settle=${SETTLE:-20}
home=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state

# tree, pss and cpu.
source "$(dirname "$0")/proctree.sh"

# PSS of the tree, and its CPU use over the next 10 s (as a share of one core).
measure() {
  pss "$1"
  local a b
  a=$(cpu "$1")
  sleep 10
  b=$(cpu "$1")
  awk -v t=$((b - a)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "  CPU %.1f %% of one core over 10 s\n", 100 * t / hz / 10 }'
}

port=$((20000 + RANDOM % 20000))
"$exe" -demo -port "$port" >/dev/null 2>&1 &
main=$!
pids+=("$main")
sleep "$settle"
echo "Main process with its window (demo race, Home view):"
measure "$main"
kill "$main"
wait "$main" 2>/dev/null || true

# An overlay started the way the manager starts it, from the program in engine mode.
# Engine mode runs until its standard input closes: a pipe held open here.
mkfifo "$home/in"
exec 3<>"$home/in"
out=$home/engine.txt
"$exe" -engine -demo -port "$((port + 11))" <"$home/in" >"$out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q VANTOR_TOKEN "$out" && break; sleep 0.2; done
url=$(sed -n 's/^VANTOR_URL=//p' "$out")
p=$(echo "$url" | sed -E 's#http://localhost:([0-9]+)/.*#\1#')
ticket=${url##*lt=}
"$exe" -overlay-window relative -url "http://127.0.0.6:$p/?overlay=relative&win=1&lt=$ticket" \
  -x 80 -y 80 -w 600 -h 380 >/dev/null 2>&1 &
ov=$!
pids+=("$ov")
sleep "$settle"
echo "One overlay process tree (relative, 600x380):"
measure "$ov"
