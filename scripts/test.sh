#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ unit and end-to-end tests (CTest, with a virtual display
# for the window tests) and the web application's tests (Vitest, then the browser tests in Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Layers (docs/architecture.md)"
bash scripts/check-layers.sh
bash scripts/build.sh

status=0
echo "== C++ tests"
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir build --output-on-failure -j2 || status=1

echo "== Web application tests"
(cd web && npm test --silent) || status=1
if [ -f web/e2e/run.mjs ] || grep -q '"e2e"' web/package.json; then
  echo "== Browser tests"
  (cd web && VANTOR_EXE="$PWD/../build/vantor" npm run e2e --silent) || status=1
fi
exit $status
