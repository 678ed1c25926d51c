#!/usr/bin/env bash
# Builds the Windows program, build-win/vantor.exe, on Linux with MinGW-w64: one executable with the C
# and C++ runtimes and every library linked in, its UTF-8 application manifest, and the web application
# embedded as in the Linux build. The libraries come from scripts/build-windows-deps.sh (built once per
# machine and reused).
#
#   scripts/build-windows.sh [cmake options...]
#   scripts/build-windows.sh -DVANTOR_WEB_DIST=/path/to/dist   # embed a web application built already
#
#   VANTOR_WIN_TARGETS="vantor tests_win_core" scripts/build-windows.sh -DVANTOR_WIN_TESTS=ON
#                                         # also the portable unit tests (tests_win_core.exe)
#
# Environment: VANTOR_WIN_BUILD (build folder, default build-win), VANTOR_WIN_BUILD_TYPE (default
# Release), VANTOR_WIN_JOBS (parallel jobs, default nproc), VANTOR_WIN_TARGETS (default vantor).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VANTOR_WIN_BUILD:-build-win}
type=${VANTOR_WIN_BUILD_TYPE:-Release}
jobs=${VANTOR_WIN_JOBS:-$(nproc)}
read -r -a targets <<<"${VANTOR_WIN_TARGETS:-vantor}"

prefix=$(scripts/build-windows-deps.sh)
args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
  -DVANTOR_WIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE="$type")
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" "${args[@]}" "$@" >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
for t in "${targets[@]}"; do
  exe=$build/$t.exe
  [ -f "$exe" ] || { echo "build-windows: $exe was not made" >&2; exit 1; }
  echo "$exe: $(stat -c %s "$exe") bytes"
done
