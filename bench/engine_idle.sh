#!/usr/bin/env bash
# What the program costs following the demo race with no client and no window, beside the floor: a tiny
# program that wakes 60 times a second and copies a buffer (what any program following a 60 Hz game must
# at least do), run at the same time, twice: copying the size of the demo's whole image (97344 bytes) and
# of one value buffer (3776 bytes, what the reader copies per frame). Prints each one's CPU share of one
# core (from the scheduler's run time of all its threads, /proc/<pid>/task/*/schedstat), the program's
# ratio to each floor, and the program's threads that woke more than once a second with their wake-ups
# per second.
#   bench/engine_idle.sh [PROGRAM]      (default build/vantor)
# SETTLE (s, default 10) before measuring, SECS (s, default 30) to measure over; IMAGE_BYTES and
# VALUE_BYTES change the floors' copies.
set -euo pipefail
exe=$(realpath "${1:-$(dirname "$0")/../build/vantor}")
settle=${SETTLE:-10}
secs=${SECS:-30}
image=${IMAGE_BYTES:-97344}
value=${VALUE_BYTES:-3776}
root=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

# The floor: sleeps to the next 1/60 s on an absolute clock and copies the buffer.
cat > "$root/floor.c" <<'C'
#include <stdlib.h>
#include <string.h>
#include <time.h>
int main(int argc, char** argv) {
  size_t n = argc > 1 ? (size_t)atol(argv[1]) : 4096;
  char* src = malloc(n);
  char* dst = malloc(n);
  memset(src, 1, n);
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (unsigned long k = 0;; ++k) {
    t.tv_nsec += 16666667;
    if (t.tv_nsec >= 1000000000) { t.tv_nsec -= 1000000000; ++t.tv_sec; }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
    src[k % n] = (char)k;
    memcpy(dst, src, n);
    __asm__ volatile("" : : "r"(dst) : "memory");
  }
}
C
cc -O2 -o "$root/floor" "$root/floor.c"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
home="$root/home"
mkdir -p "$home/config" "$home/state"
# Standard input stays open for the run: engine mode ends when it closes.
mkfifo "$root/stdin"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
  "$exe" -engine -demo -port "$port" < "$root/stdin" > "$root/out" 2>&1 &
pids+=($!)
engine=$!
exec 3> "$root/stdin"
"$root/floor" "$image" &
pids+=($!)
floorImage=$!
"$root/floor" "$value" &
pids+=($!)
floorValue=$!
sleep "$settle"

# Run time (ns) of all threads of a process so far.
runns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
# "tid switches" for each thread of a process.
switches() {
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print t, s}' "$t/status" 2>/dev/null || true
  done
}

e0=$(runns "$engine"); i0=$(runns "$floorImage"); v0=$(runns "$floorValue"); w0=$(switches "$engine")
t0=$(date +%s%N)
sleep "$secs"
e1=$(runns "$engine"); i1=$(runns "$floorImage"); v1=$(runns "$floorValue"); w1=$(switches "$engine")
t1=$(date +%s%N)

awk -v e=$((e1 - e0)) -v fi=$((i1 - i0)) -v fv=$((v1 - v0)) -v t=$((t1 - t0)) -v x="$exe" -v bi="$image" -v bv="$value" 'BEGIN {
  printf "over %.1f s, following the demo with no client:\n", t / 1e9
  printf "  %-50s %7.3f %% of a core\n", x, 100 * e / t
  printf "  %-50s %7.3f %% of a core   program / floor: %.2f\n", "floor (60 wake-ups/s, " bi "-byte copy: the image)", 100 * fi / t, (fi > 0 ? e / fi : 0)
  printf "  %-50s %7.3f %% of a core   program / floor: %.2f\n", "floor (60 wake-ups/s, " bv "-byte copy: a buffer)", 100 * fv / t, (fv > 0 ? e / fv : 0)
}'
echo "  the program's threads waking more than once a second (wake-ups/s):"
join <(sort <<< "$w0") <(sort <<< "$w1") | while read -r tid a b; do
  n=$(( (b - a) / secs ))
  ((n > 1)) && echo "    thread $tid: $n"
done
exit 0
