#!/usr/bin/env bash
# Installs, builds and starts the program on the built-in demo race (http://localhost:8484).
# Extra arguments go to the program, e.g. scripts/run.sh -demo-rate 2
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/vantor -demo "$@"
