# Shared by the bench scripts (sourced): the process tree of a process, its memory and its CPU time, all
# read from /proc.

# The process and all its descendants, one id a line.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      keep[root] = 1; print root
      do { more = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; more = 1 } } while (more)
    }'
}

# The proportional set size (PSS) of one process in KiB (0 when it is gone).
pss_kb() { awk '/^Pss:/ {print $2; exit}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

# PSS in MiB of a process tree, with one line per process.
pss() {
  local total=0
  for p in $(tree "$1"); do
    local kb
    kb=$(pss_kb "$p")
    awk -v n="$(tr -d '\n' < "/proc/$p/comm") ($p)" -v kb="${kb:-0}" 'BEGIN { printf "    %-28s %7.1f MiB\n", n, kb / 1024 }'
    total=$((total + ${kb:-0}))
  done
  awk -v kb="$total" 'BEGIN { printf "  total %.1f MiB\n", kb / 1024 }'
}

# CPU clock ticks (user and system) one process used so far (0 when it is gone).
cpu_ticks() {
  local st
  st=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  st=${st##*) }
  set -- $st
  echo $((${12} + ${13}))
}

# CPU ticks of the whole tree so far.
cpu() {
  local ticks=0
  for p in $(tree "$1"); do ticks=$((ticks + $(cpu_ticks "$p"))); done
  echo "$ticks"
}
