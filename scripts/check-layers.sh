#!/usr/bin/env bash
# Fails when an #include under src/ crosses the layers that docs/architecture.md draws:
#
#   platform  <-  core  <-  telemetry  <-  live  <-  features  <-  app  (and src/main.cpp)
#                  ^
#                  +------ server (vantor-server: platform and core only)
#
# A folder may include its own headers and those of the layers below it; one feature never includes
# another (what two features share moves down, or src/app hands it over). Tests and fuzz targets follow
# the same rule, except that they may include any folder's test-support headers (*test_support.h,
# *_test.h). Prints every crossing as "file:line: folder -> folder".
#
# A second check keeps the operating system behind src/platform: no file under src/ outside it (and
# outside src/server, which is Linux-only) includes a header of the system's own interface (POSIX,
# Linux or Windows: unistd.h, fcntl.h, sys/*, arpa/*, netinet/*, poll.h, dlfcn.h, pthread.h, signal.h,
# windows.h, ...). Each one is printed as "file:line: OS header <name>". The C and C++ standard headers
# (<cstdio>, <ctime>, <filesystem>, ...) and libraries' own headers are fine.
#
# Exits 1 when either check finds something.
set -euo pipefail
cd "$(dirname "$0")/.."

features="access laps library online profiles updates windows"

rank() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    telemetry) echo 2 ;;
    live) echo 3 ;;
    access | laps | library | online | profiles | updates | windows) echo 4 ;;
    app) echo 5 ;;
    server) echo 9 ;;
    *) echo -1 ;;
  esac
}

allowed() {  # from to
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 0
  if [ "$from" = server ]; then
    [ "$to" = platform ] || [ "$to" = core ]
    return
  fi
  [ "$to" = server ] && return 1
  local rf rt
  rf=$(rank "$from")
  rt=$(rank "$to")
  [ "$rf" -ge 0 ] && [ "$rt" -ge 0 ] && [ "$rt" -lt "$rf" ]
}

bad=0
while IFS=: read -r file line text; do
  rel=${file#src/}
  if [[ $rel == */* ]]; then
    from=${rel%%/*}
  else
    from=app  # src/main.cpp
  fi
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$text")
  [[ $target == */* ]] || continue
  to=${target%%/*}
  [ "$(rank "$to")" -ge 0 ] || continue  # not a folder of src/ (e.g. a test helper of tests/)
  if [[ $file =~ (_test\.cpp|_fuzz\.cpp|test_support\.h|_test\.h)$ ]] && [[ $target =~ (test_support|_test)\.h$ ]]; then
    continue
  fi
  if ! allowed "$from" "$to"; then
    echo "$file:$line: $from -> $to ($target)"
    bad=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' src --include='*.cpp' --include='*.h')

# Headers of the system's own interface, by name: single files and whole folders (sys/, arpa/, ...).
os_files="unistd fcntl poll netdb dlfcn pthread signal dirent termios spawn semaphore pwd grp utime \
  ifaddrs mqueue sched syslog malloc wait strings libgen glob fnmatch langinfo iconv resolv ucontext \
  windows winsock2 ws2tcpip winbase winuser winreg wincrypt shlobj shellapi shlwapi tlhelp32 psapi \
  processthreadsapi synchapi libloaderapi io direct process conio"
os_folders="sys arpa netinet net linux asm mach"
os_names="$(tr -s ' ' '|' <<<"$os_files")"
os_dirs="$(tr -s ' ' '|' <<<"$os_folders")"
os_include="^[[:space:]]*#[[:space:]]*include[[:space:]]*<((${os_names})\.h|(${os_dirs})/[^>]*)>"

os_bad=0
while IFS= read -r hit; do
  echo "$hit"
  os_bad=1
done < <(grep -rniE "$os_include" src --include='*.cpp' --include='*.h' | grep -vE '^src/(platform|server)/' |
  sed -E 's/^([^:]+:[0-9]+):[^<]*<([^>]+)>.*/\1: OS header <\2>/')

if [ $bad -ne 0 ]; then
  echo "includes cross the layers (see docs/architecture.md)" >&2
fi
if [ $os_bad -ne 0 ]; then
  echo "operating-system headers outside src/platform (see docs/architecture.md)" >&2
fi
[ $bad -eq 0 ] && [ $os_bad -eq 0 ] || exit 1
echo "layers: every include runs downward (features: $features); the OS is reached only through src/platform"
