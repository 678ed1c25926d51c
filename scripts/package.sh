#!/usr/bin/env bash
# Makes the Debian packages of the program and of the server from a build:
#   scripts/package.sh [--build-dir DIR] [--no-build] [OUT-FOLDER]
# writes OUT-FOLDER/vantor_<version>_amd64.deb and OUT-FOLDER/vantor-server_<version>_amd64.deb
# (OUT-FOLDER defaults to build/packages, DIR to build). The needed targets are built first (not with
# --no-build, which packs the build as it is); the files come from the CMake install rules (components
# "vantor" and "server", --prefix /usr), the dependencies from the binaries (dpkg-shlibdeps).
set -euo pipefail
usage() { sed -n '2,7p' "$0" >&2; exit 2; }
cd "$(dirname "$0")/.."
src=$(pwd)
build=build
compile=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --no-build) compile=0; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
build=$(realpath "$build")
out=$(realpath -m "${1:-build/packages}")
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -f "$build/CMakeCache.txt" ] || { echo "$build is not a CMake build folder (scripts/build.sh makes build/)" >&2; exit 1; }
grep -q '^MINGW_CXX:FILEPATH=.*/' "$build/CMakeCache.txt" ||
  { echo "the build has no MinGW-w64 compiler, so no vantor-bridge.exe (scripts/deps.sh installs it)" >&2; exit 1; }

version=$(sed -n 's/^project(vantor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
maintainer="Vantor developers <dev@vantor.example.org>"
if [ "$compile" = 1 ]; then
  cmake --build "$build" --target vantor vantor-server bridge vantor_package_files -- -j"${VANTOR_JOBS:-8}" >/dev/null ||
    { echo "the build failed (cmake --build $build)" >&2; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/debian"
# Each package is staged in debian/NAME, where dpkg-shlibdeps expects it.
printf 'Source: vantor\n\nPackage: vantor\nArchitecture: %s\n\nPackage: vantor-server\nArchitecture: %s\n' \
  "$arch" "$arch" > "$work/debian/control"

# stage COMPONENT NAME: installs the component into debian/NAME.
stage() {
  local root="$work/debian/$2"
  DESTDIR="$root" cmake --install "$build" --prefix /usr --component "$1" --strip >/dev/null
  # Files as a package carries them: owned by root (dpkg-deb --root-owner-group), no write bits for others.
  chmod -R u+rwX,go+rX,go-w "$root"
  mkdir -p "$root/DEBIAN"
}

# depends NAME: the shared-library dependencies of every ELF file of the staged package.
depends() {
  local root="debian/$1" args=() f
  while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$work/$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then args+=("-e$f"); fi
  done < <(cd "$work" && find "$root" -path "$root/DEBIAN" -prune -o -type f -print0)
  (cd "$work" && dpkg-shlibdeps -O "${args[@]}") > "$work/shlibs-$1" || { echo "dpkg-shlibdeps failed for $1" >&2; exit 1; }
  sed -n 's/^shlibs:Depends=//p' "$work/shlibs-$1"
}

# control NAME DEPENDS SECTION SYNOPSIS DESCRIPTION: DEBIAN/control and DEBIAN/md5sums.
control() {
  local root="$work/debian/$1" size
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  {
    printf 'Package: %s\nSource: vantor\nVersion: %s\nArchitecture: %s\nMaintainer: %s\n' "$1" "$version" "$arch" "$maintainer"
    printf 'Installed-Size: %s\nDepends: %s\nSection: %s\nPriority: optional\n' "$size" "$2" "$3"
    printf 'Homepage: https://vantor.example.org/\nDescription: %s\n%s\n' "$4" "$5"
  } > "$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
}

build_deb() {
  dpkg-deb --root-owner-group -Zxz --build "$work/debian/$1" "$out/${1}_${version}_${arch}.deb" >/dev/null
  echo "$out/${1}_${version}_${arch}.deb"
}

# ---- vantor ----
stage vantor vantor
[ -f "$work/debian/vantor/usr/lib/vantor/vantor-bridge.exe" ] || { echo "vantor-bridge.exe was not installed" >&2; exit 1; }
deps=$(depends vantor)
control vantor "$deps" misc "telemetry and coaching companion for sim-racing drivers" \
" While a racing simulation runs, Vantor reads its live telemetry, records laps
 and races, coaches the driver corner by corner against a reference lap and
 serves its own web application: to its main window, to overlay windows over
 the game, to paired phones and tablets on the local network and, read-only,
 to a remote race engineer.
 .
 Games run by Steam's Proton reach it through the bridge in /usr/lib/vantor,
 started with the game by the launch option
 /usr/lib/vantor/vantor-bridge-launch.sh %command%"
build_deb vantor

# ---- vantor-server ----
stage server vantor-server
for script in postinst prerm postrm; do
  install -m 0755 "$src/packaging/vantor-server.$script" "$work/debian/vantor-server/DEBIAN/$script"
done
echo /etc/default/vantor-server > "$work/debian/vantor-server/DEBIAN/conffiles"
chmod 0644 "$work/debian/vantor-server/DEBIAN/conffiles"
deps=$(depends vantor-server)
control vantor-server "$deps" net "self-hostable server of Vantor's online features" \
" The server of Vantor's online features for a driver, a team or a league:
 account, end-to-end encrypted sync, lap store, community and live relay. It
 never sees a password or the synced data in the clear.
 .
 The package runs it as a systemd service under its own system user, with
 its database in /var/lib/vantor-server and its options in
 /etc/default/vantor-server."
build_deb vantor-server
