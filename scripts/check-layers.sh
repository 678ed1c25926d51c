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
# *_test.h). Prints every crossing as "file:line: folder -> folder" and exits 1 when there is one.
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

if [ $bad -ne 0 ]; then
  echo "includes cross the layers (see docs/architecture.md)" >&2
  exit 1
fi
echo "layers: every include runs downward (features: $features)"
