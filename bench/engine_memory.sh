#!/usr/bin/env bash
# The program's memory without a window: starts `build/vantor -engine -demo` in a throw-away home, waits
# (30 s by default, the stream idle), then prints its resident size (ps), its smaps_rollup figures and
# the mappings with the most resident memory.
#   bench/engine_memory.sh [PROGRAM] [SECONDS]
set -euo pipefail
exe=$(realpath "${1:-$(dirname "$0")/../build/vantor}")
secs=${2:-30}
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Standard input stays open for the run: engine mode ends when it closes.
sleep $((secs + 30)) | env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" \
  XDG_STATE_HOME="$home/state" "$exe" -engine -demo -port "$port" > "$home/out" 2>&1 &
pid=$(pgrep -n -f "^$exe -engine -demo -port $port") || { sleep 1; pid=$(pgrep -n -f "^$exe -engine -demo -port $port"); }
sleep "$secs"
echo "$exe after $secs s of the demo without a window:"
ps -o rss=,vsz= -p "$pid" | awk '{printf "  ps: RSS %d KiB, VSZ %d KiB\n", $1, $2}'
grep -E '^(Rss|Pss|Pss_Anon|Pss_File|Shared_Clean|Private_Clean|Private_Dirty|Anonymous):' "/proc/$pid/smaps_rollup" |
  awk '{printf "  %s %s KiB\n", $1, $2}'
echo "  largest mappings by resident size (KiB):"
awk '/^[0-9a-f]+-[0-9a-f]+ /{name = NF >= 6 ? $6 : "[anonymous]"} /^Rss:/{r[name] += $2}
     END {for (n in r) print r[n], n}' "/proc/$pid/smaps" | sort -rn | head -"${TOP:-20}" | sed 's/^/    /'
