#!/usr/bin/env bash
# What the program's windows cost beside the game: the CPU share (of one core) and the memory (PSS) of
# each process tree, per case, on the demo race, beside the same page in WebKitGTK's MiniBrowser and the
# program without a window (the floor). Cases:
#   floor        the program in engine mode, no window and no client
#   live-on      main window, Live view, windowCompositing "on" (WebKit composites with OpenGL)
#   live-off     main window, Live view, windowCompositing "off"
#   live-auto    main window, Live view, the default ("auto": composited only on a GPU's OpenGL)
#   minimised    the live-auto window minimised (unmapped, as a window manager does)
#   overlay      one overlay window process tree (relative, 600x380)
#   overlays     four overlays (relative, standings, fuel, radar): each in a process of its own (the
#                way overlays were shown before the host), beside one overlay host holding all four
#                windows with one web process
#   rig          the driver's rig: the program with its main window minimised and the four overlays in one
#                host, served by four programs in engine mode (each window needs a ticket, and only a
#                program's start prints one), all counted: an upper bound
#   minibrowser  the Live view in MiniBrowser, composited and with WEBKIT_DISABLE_COMPOSITING_MODE=1
# Needs a display, xdotool (to pick the Live view and minimise) and curl:
#   xvfb-run -a -s "-screen 0 1920x1080x24" bash bench/window_cost.sh [build/vantor]
# SETTLE (s, default 15) before each measurement, SECS (s, default 10) to measure over; CASES limits the
# run to some cases ("floor live-auto minimised").
set -euo pipefail
exe=$(realpath "${1:-build/vantor}")
settle=${SETTLE:-15}
secs=${SECS:-10}
cases=${CASES:-floor live-on live-off live-auto minimised overlay overlays rig minibrowser}
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
title="Vantor - Telemetry & Coach"
hz=$(getconf CLK_TCK)
root=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  rm -rf "$root"
}
trap cleanup EXIT
source "$(dirname "$0")/proctree.sh"

for tool in xdotool curl; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }; done
wants() { [[ " $cases " == *" $1 "* ]]; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A fresh home for one run of the program. (`inhome` runs a program in one, in place of the
# background subshell it is called in.)
newhome() {
  local h
  h=$(mktemp -d "$root/home.XXXX")
  mkdir -p "$h/config" "$h/state"
  echo "$h"
}
inhome() { exec env HOME="$1" XDG_CONFIG_HOME="$1/config" XDG_STATE_HOME="$1/state" "${@:2}"; }

summary=()
# The private memory (clean and dirty) of one process in KiB (0 when it is gone).
private_kb() { awk '/^Private_(Clean|Dirty):/ {kb += $2} END {print kb + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

# measure NAME PID...: the trees' CPU share over SECS, their PSS and private memory, with one line per
# process.
measure() {
  local name=$1 list a=() b=() total=0 kb priv=0 sum=0 i=0 p
  list=$(for top in "${@:2}"; do tree "$top"; done | sort -u)
  for p in $list; do a+=("$(cpu_ticks "$p")"); done
  sleep "$secs"
  echo "$name:"
  for p in $list; do
    b=$(cpu_ticks "$p")
    kb=$(pss_kb "$p")
    priv=$((priv + $(private_kb "$p")))
    local d=$((b - ${a[$i]}))
    ((d < 0)) && d=0
    sum=$((sum + d))
    total=$((total + ${kb:-0}))
    awk -v n="$(tr -d '\n' < "/proc/$p/comm" 2>/dev/null || echo gone) ($p)" -v t=$d -v hz="$hz" -v s="$secs" -v kb="${kb:-0}" \
      'BEGIN { printf "    %-28s %7.1f %% %8.1f MiB\n", n, 100 * t / hz / s, kb / 1024 }'
    i=$((i + 1))
  done
  local line
  line=$(awk -v t=$sum -v hz="$hz" -v s="$secs" -v kb=$total -v pk=$priv -v n="$name" \
    'BEGIN { printf "  %-44s %7.1f %% of a core %8.1f MiB PSS %8.1f MiB private", n, 100 * t / hz / s, kb / 1024, pk / 1024 }')
  echo "$line"
  summary+=("$line")
}

# The program's open streams, from its cost route (with its local cookie when given).
streams() {
  local cookie=${2:+gn_lt=$2}
  curl -s ${cookie:+-b "$cookie"} "http://127.0.0.1:$1/api/cost" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("streams"))' 2>/dev/null || echo "?"
}

# The program in engine mode in home $1 on port $2, until its standard input (a pipe held here) closes.
# Sets ENGINE (its process id), URL and TOKEN.
engine() {
  mkfifo "$1/in"
  exec {fd}<>"$1/in"
  inhome "$1" "$exe" -engine -demo -port "$2" <"$1/in" >"$1/engine.txt" 2>&1 &
  ENGINE=$!
  pids+=("$ENGINE")
  for _ in $(seq 100); do grep -q VANTOR_TOKEN "$1/engine.txt" && break; sleep 0.2; done
  URL=$(sed -n 's/^VANTOR_URL=//p' "$1/engine.txt")
  TOKEN=$(sed -n 's/^VANTOR_TOKEN=//p' "$1/engine.txt")
}

# The first window of process $1 whose name matches $2, once it is on the screen.
window_of() {
  local w
  for _ in $(seq 120); do
    # (GTK's group leader window has the same process and name, and is never mapped.)
    for w in $(xdotool search --all --pid "$1" --name "$2" 2>/dev/null || true); do
      xwininfo -id "$w" 2>/dev/null | grep -q IsViewable && { echo "$w"; return; }
    done
    sleep 0.5
  done
  echo "no window of $1 ($2)" >&2
  return 1
}

# The language question answered (English has the focus), then the Live tab of the page's own title bar.
pick_live() {
  local w=$1 x y
  sleep 3
  xdotool key --window "$w" Return
  eval "$(xwininfo -id "$w" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4}')"
  local width
  width=$(xwininfo -id "$w" | awk '/Width:/ {print $2}')
  sleep 1
  # The tabs sit at the right of the title bar: Live is 506 px from the right edge, 46 px down.
  xdotool mousemove $((x + width - 506)) $((y + 46))
  sleep 0.3
  xdotool click 1
}

# The main window with windowCompositing $1 ("" leaves the setting out); keeps it running as MAIN.
main_window() {
  local h p
  h=$(newhome)
  p=$(port)
  # Pairing off, so that the cost route answers this script (for the count of open streams).
  mkdir -p "$h/config/Vantor"
  echo '{"off": true, "devices": []}' >"$h/config/Vantor/paired.json"
  chmod 600 "$h/config/Vantor/paired.json"
  if [ -n "$1" ]; then
    # Stored through the program's own settings route, as the page stores it.
    engine "$h" "$p"
    curl -s -o /dev/null -b "gn_lt=$TOKEN" -H 'Content-Type: application/json' \
      -d "{\"windowCompositing\": \"$1\", \"closeOnExit\": true}" "http://127.0.0.1:$p/api/config"
    kill "$ENGINE"
    wait "$ENGINE" 2>/dev/null || true
    rm -f "$h/in"
  fi
  inhome "$h" "$exe" -demo -port "$p" >"$h/out.txt" 2>&1 &
  MAIN=$!
  MAINPORT=$p
  pids+=("$MAIN")
  MAINWIN=$(window_of "$MAIN" "^$title")
  pick_live "$MAINWIN"
  sleep "$settle"
  grep -h "Main window:" "$h/state/Vantor/vantor.log" 2>/dev/null | tail -1 | sed 's/^/  log: /' || true
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

echo "$exe, demo race, $settle s to settle, $secs s measured; $(nproc) cores"
if [ -n "${DISPLAY:-}" ]; then
  # The X server draws too: its CPU share is not in any tree below.
  xserver=$(pgrep -f "Xvfb :${DISPLAY#:}( |$)" | head -1 || true)
fi

# A program in engine mode of its own for the next client (a window's ticket is good only for a short
# while): sets EHOME, EPORT, EURL and ENGINE.
fresh_engine() {
  [ -n "${ENGINE:-}" ] && stop "$ENGINE"
  EHOME=$(newhome)
  EPORT=$(port)
  engine "$EHOME" "$EPORT"
  EURL=$URL
}

if wants floor; then
  fresh_engine
  sleep "$settle"
  measure "floor (program, no window)" "$ENGINE"
fi

for setting in on off auto; do
  wants "live-$setting" || { [ "$setting" = auto ] && wants minimised; } || continue
  main_window "$([ "$setting" = auto ] && echo "" || echo "$setting")"
  if wants "live-$setting"; then
    [ -n "${xserver:-}" ] && xa=$(cpu_ticks "$xserver")
    measure "main window, Live, setting $setting" "$MAIN"
    [ -n "${xserver:-}" ] && awk -v t=$(($(cpu_ticks "$xserver") - xa)) -v hz="$hz" -v s="$secs" \
      'BEGIN { printf "    (X server %.1f %% of a core)\n", 100 * t / hz / s }'
    echo "    streams open: $(streams "$MAINPORT")"
  fi
  if [ "$setting" = auto ] && wants minimised; then
    xdotool windowunmap "$MAINWIN"
    sleep "$settle"
    measure "main window minimised" "$MAIN"
    echo "    streams open: $(streams "$MAINPORT")"
  fi
  stop "$MAIN"
done

if wants overlay; then
  fresh_engine
  ticket=${EURL##*lt=}
  inhome "$EHOME" "$exe" -overlay-window relative -url "http://127.0.0.6:$EPORT/?overlay=relative&win=1&lt=$ticket" \
    -x 80 -y 80 -w 600 -h 380 >/dev/null 2>&1 &
  ov=$!
  pids+=("$ov")
  sleep "$settle"
  measure "one overlay (relative)" "$ov"
  stop "$ov"
fi

# The four overlays of the rig, their sizes as the manager gives them by default.
rig_widgets=(relative:600x380 standings:460x260 fuel:460x260 radar:460x260)
# One overlay process of `widget:WxH` at place $2 (0..3) on ticket URL host $3 ($4: its input), as OV.
overlay_process() {
  local widget=${1%%:*} size=${1#*:} at=$2
  inhome "$EHOME" "$exe" -overlay-window "$widget" -url "$3/?overlay=$widget&win=1&lt=$ticket" \
    -x $((80 + at * 40)) -y $((80 + at * 40)) -w "${size%x*}" -h "${size#*x}" <"${4:-/dev/null}" >/dev/null 2>&1 &
  OV=$!
  pids+=("$OV")
}
# Four programs in engine mode, one per overlay (each window needs a ticket of its own, and only a
# program's start prints one), as ENGINES, with each widget's ticketed address in BASES and TICKETS.
ticket_engines() {
  ENGINES=() BASES=() TICKETS=()
  local i
  for i in 0 1 2 3; do
    ENGINE=
    fresh_engine
    ENGINES+=("$ENGINE")
    BASES+=("http://127.0.0.$((6 + i)):$EPORT")
    TICKETS+=("${EURL##*lt=}")
  done
  ENGINE=
}
# One overlay host with the four overlays, the first from its arguments and the others from its
# input (a pipe held here), as the overlay manager opens them; as HOST.
overlay_host() {
  mkfifo "$EHOME/host-in"
  exec {hostfd}<>"$EHOME/host-in"
  local i w size
  ticket=${TICKETS[0]}
  overlay_process "${rig_widgets[0]}" 0 "${BASES[0]}" "$EHOME/host-in"
  HOST=$OV
  echo '{"hold":true}' >&"$hostfd"
  for i in 1 2 3; do
    w=${rig_widgets[$i]}
    size=${w#*:}
    printf '{"open":{"widget":"%s","url":"%s/?overlay=%s&win=1&lt=%s","x":%d,"y":%d,"w":%d,"h":%d}}\n' "${w%%:*}" \
      "${BASES[$i]}" "${w%%:*}" "${TICKETS[$i]}" $((80 + i * 40)) $((80 + i * 40)) "${size%x*}" "${size#*x}" >&"$hostfd"
  done
}

if wants overlays; then
  # Each overlay in a process of its own (programs serving them are not counted), measured together.
  ticket_engines
  sep=()
  for i in 0 1 2 3; do
    ticket=${TICKETS[$i]}
    overlay_process "${rig_widgets[$i]}" "$i" "${BASES[$i]}"
    sep+=("$OV")
  done
  sleep "$settle"
  measure "four overlays, a process each" "${sep[@]}"
  for p in "${sep[@]}" "${ENGINES[@]}"; do stop "$p"; done
  # The same four in one overlay host.
  ticket_engines
  overlay_host
  sleep "$settle"
  echo "    windows of the host: $(xdotool search --all --onlyvisible --pid "$HOST" --name "Vantor overlay" 2>/dev/null | wc -l)"
  measure "four overlays, one host" "$HOST"
  stop "$HOST"
  for p in "${ENGINES[@]}"; do stop "$p"; done
fi

if wants rig; then
  main_window ""
  xdotool windowunmap "$MAINWIN"
  ticket_engines
  overlay_host
  sleep "$settle"
  # The four programs serving the overlays are counted: an upper bound (the rig's one program serves
  # them all).
  measure "rig: minimised main window, one host, 4 servers" "$MAIN" "$HOST" "${ENGINES[@]}"
  stop "$HOST"
  stop "$MAIN"
  for p in "${ENGINES[@]}"; do stop "$p"; done
fi

if wants minibrowser; then
  if [ -x "$minibrowser" ]; then
    for mode in composited plain; do
      extra=()
      [ "$mode" = plain ] && extra=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
      fresh_engine
      inhome "$EHOME" env "${extra[@]}" "$minibrowser" "$EURL#live" >/dev/null 2>&1 &
      mb=$!
      pids+=("$mb")
      w=$(window_of "$mb" ".")
      sleep 3
      xdotool key --window "$w" Return
      sleep "$settle"
      measure "MiniBrowser, Live, $mode" "$mb"
      stop "$mb"
    done
  else
    echo "no MiniBrowser at $minibrowser (Debian: webkit2gtk-driver, or set MINIBROWSER)"
  fi
fi

echo
echo "Summary (CPU share of one core over $secs s, PSS of the process tree):"
printf '%s\n' "${summary[@]}"
