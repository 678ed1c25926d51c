#!/usr/bin/env bash
# The Debian packages as a racer and an administrator get them: scripts/package.sh builds both from the
# build, lintian finds no error in either, and, unpacked into a throw-away root, the installed program
# serves its page on the demo race (loading its modules from lib/vantor and knowing it was installed
# as a package), the installed server answers /health, and systemd accepts the service unit.
#   packaging/package_test.sh BUILD-FOLDER
# Exits 77 (skipped) when a tool the packages need is not installed (scripts/deps.sh installs them).
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(vantor VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)

for tool in dpkg-deb dpkg-shlibdeps lintian appstreamcli systemd-analyze curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/deps.sh installs it)"; exit 77; }
done
grep -q '^MINGW_CXX:FILEPATH=.*/' "$build/CMakeCache.txt" || { echo "SKIP: no MinGW-w64, so no bridge to package"; exit 77; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# waitfor FILE TEXT PID: until FILE holds TEXT, while process PID runs (at most 60 s).
waitfor() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -q -- "$2" "$1" 2>/dev/null || { cat "$1" >&2; fail "no \"$2\" in $1"; }
}

echo "== building the packages"
# The build is the one under test (ctest runs after it): it is packed as it is, never rebuilt here.
bash "$src/scripts/package.sh" --build-dir "$build" --no-build "$tmp/out"
deb=$tmp/out/vantor_${version}_${arch}.deb
sdeb=$tmp/out/vantor-server_${version}_${arch}.deb
[ -f "$deb" ] && [ -f "$sdeb" ] || fail "package.sh did not make both packages"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" "$sdeb" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error "$deb" "$sdeb" >/dev/null 2>&1 || fail "lintian found errors"

echo "== the installed files"
root=$tmp/root
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$sdeb" "$root"
for f in usr/bin/vantor usr/lib/vantor/vantor-windows.so usr/lib/vantor/vantor-session.so \
  usr/lib/vantor/vantor-bridge.exe usr/lib/vantor/packaged usr/share/applications/org.vantor.Vantor.desktop \
  usr/share/metainfo/org.vantor.Vantor.metainfo.xml usr/share/icons/hicolor/48x48/apps/vantor.png \
  usr/share/icons/hicolor/256x256/apps/vantor.png usr/share/man/man1/vantor.1.gz \
  usr/bin/vantor-server lib/systemd/system/vantor-server.service etc/default/vantor-server \
  usr/lib/sysusers.d/vantor-server.conf usr/share/doc/vantor-server/protocol.md usr/share/man/man1/vantor-server.1.gz; do
  [ -f "$root/$f" ] || fail "/$f is not in the packages"
done
[ -x "$root/usr/lib/vantor/vantor-bridge-launch.sh" ] || fail "the bridge's launch script is not executable"
grep -q '/usr/lib/vantor/vantor-bridge-launch.sh %command%' "$src/README.md" ||
  fail "the README does not give the installed bridge's Steam launch option"
[ "$(head -c 8 "$root/usr/share/icons/hicolor/48x48/apps/vantor.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "the icon is no PNG"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.vantor.Vantor.metainfo.xml" || fail "AppStream metadata"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/org.vantor.Vantor.desktop" || fail "desktop entry"
fi

echo "== the installed program on the demo race"
home=$tmp/home
mkdir -p "$home"
run_env=(env -i "PATH=/usr/bin:/bin" "HOME=$home" "XDG_CONFIG_HOME=$home/config" "XDG_STATE_HOME=$home/state"
  "XDG_DATA_HOME=$home/data" "XDG_RUNTIME_DIR=$home/run" "LANG=C.UTF-8" "no_proxy=127.0.0.1,localhost")
mkdir -p "$home/run" && chmod 0700 "$home/run"
mkfifo "$tmp/stdin"
"${run_env[@]}" "$root/usr/bin/vantor" -engine -demo <"$tmp/stdin" >"$tmp/vantor.out" 2>&1 &
pids+=($!)
vantor=$!
exec 3>"$tmp/stdin"  # the engine runs while its standard input is open
waitfor "$tmp/vantor.out" 'VANTOR_TOKEN=' "$vantor"
url=$(sed -n 's/^VANTOR_URL=//p' "$tmp/vantor.out" | head -n1)
token=$(sed -n 's/^VANTOR_TOKEN=//p' "$tmp/vantor.out" | head -n1)
base=${url%%/\?*}
curl -fsSL --noproxy '*' -c "$tmp/cookies" -b "$tmp/cookies" -o "$tmp/page.html" "$url" || fail "the installed program does not serve its page at $url"
grep -qi '<html' "$tmp/page.html" || fail "the page is no HTML page"
curl -fsS --noproxy '*' -H "Cookie: gn_lt=$token" "$base/api/update" -o "$tmp/update.json" || fail "/api/update"
grep -q '"install":"package"' "$tmp/update.json" || { cat "$tmp/update.json" >&2; fail "the installed program does not know it is packaged"; }
exec 3>&-
for ((i = 0; i < 300; i++)); do kill -0 "$vantor" 2>/dev/null || break; sleep 0.1; done
kill -0 "$vantor" 2>/dev/null && fail "the engine did not end when its standard input closed"

# The window module comes from /usr/lib/vantor: without a display the overlay window gets as far as
# the display, not to a missing module.
set +e
"${run_env[@]}" DISPLAY=:9999 "$root/usr/bin/vantor" -overlay-window tst -url http://127.0.0.1:9/ov \
  -x 10 -y 10 -w 200 -h 120 >"$tmp/overlay.out" 2>&1
set -e
grep -q 'no display' "$tmp/overlay.out" || { cat "$tmp/overlay.out" >&2; fail "the installed module did not load"; }

echo "== the installed server"
# With the options of the installed default file, split at spaces as the unit's $VANTOR_SERVER_OPTIONS
# is, then the throw-away data folder and a loopback port (the last of an option counts).
defaults=$(sed -n 's/^VANTOR_SERVER_OPTIONS="\(.*\)"$/\1/p' "$root/etc/default/vantor-server")
[ -n "$defaults" ] || fail "/etc/default/vantor-server sets no VANTOR_SERVER_OPTIONS"
read -r -a options <<<"$defaults"
"${run_env[@]}" "$root/usr/bin/vantor-server" "${options[@]}" -data "$home/server" -listen 127.0.0.1:0 -quiet \
  >"$tmp/server.out" 2>&1 &
pids+=($!)
server=$!
waitfor "$tmp/server.out" '"msg":"listening"' "$server"
port=$(sed -n 's/.*"msg":"listening".*"port":\([0-9]*\).*/\1/p' "$tmp/server.out" | head -n1)
curl -fsS --noproxy '*' "http://127.0.0.1:$port/health" >"$tmp/health.out" || fail "/health of the installed server"
kill -TERM "$server"
wait "$server" || fail "the server did not stop cleanly on SIGTERM"

echo "== the service unit"
# The unit is checked inside the throw-away root (its ExecStart is that root's /usr/bin/vantor-server),
# next to the system's own units that it orders itself after.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/" 2>/dev/null || true
systemd-analyze --root="$root" --man=no verify vantor-server.service || fail "systemd-analyze verify"
for key in 'User=vantor-server' 'StateDirectory=vantor-server' 'ProtectSystem=strict' 'NoNewPrivileges=yes' 'PrivateTmp=yes'; do
  grep -qx "$key" "$root/lib/systemd/system/vantor-server.service" || fail "the unit lacks $key"
done
echo "the packages install and run"
