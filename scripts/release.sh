#!/usr/bin/env bash
# Makes the files of a release for the update download area from a release build of the program:
#   scripts/release.sh [--min VERSION] [--build REVISION] PROGRAM SIGNING-KEY.pem OUT-FOLDER [VERSION]
# writes into OUT-FOLDER:
#   Vantor-linux-x86_64.zip       the program and the files beside it (a zip archive written by Info-ZIP)
#   Vantor-linux-x86_64.zip.sig   its detached Ed25519 signature (Base64)
#   version.json                  {version, build, date, sha256 (of the archive), min (with --min)}
#   version.json.sig              its detached Ed25519 signature (Base64)
# PROGRAM must be built with -DVANTOR_BUILD_ID=<revision> (the checkout's HEAD unless --build names
# another) and -DVANTOR_UPDATE_KEY=<the public half of SIGNING-KEY> (see README.md); its modules lie
# beside it. VERSION defaults to the project's version in CMakeLists.txt. --min makes older versions
# update before they keep running.
set -euo pipefail
usage() { sed -n '2,12p' "$0" >&2; exit 2; }
min="" build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --min) [ $# -ge 2 ] || usage; min=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] && [ $# -le 4 ] || usage
program=$(realpath "$1"); key=$(realpath "$2"); out=$(realpath -m "$3")
cd "$(dirname "$0")/.."
version=${4:-$(sed -n 's/^project(vantor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
[ -n "$build" ] || build=$(git rev-parse HEAD)

# What goes into the version file is checked here, so that it is always well-formed JSON.
versionRe='^v?[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?$'
[[ "$version" =~ $versionRe ]] || { echo "not a version: $version" >&2; exit 2; }
[ -z "$min" ] || [[ "$min" =~ $versionRe ]] || { echo "not a version: $min" >&2; exit 2; }
[[ "$build" =~ ^[0-9a-f]{40}$ ]] || { echo "not a revision (40 hexadecimal digits): $build" >&2; exit 2; }
[ -f "$program" ] || { echo "$program is missing" >&2; exit 1; }
# (grep reads all of strings' output: with -q it would stop early and pipefail take strings' SIGPIPE.)
strings "$program" | grep -x -- "$build" >/dev/null || { echo "the program was not built from $build (-DVANTOR_BUILD_ID)" >&2; exit 1; }
command -v zip >/dev/null || { echo "zip is missing (scripts/deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder="$work/Vantor-linux"
mkdir -p "$folder" "$out"
objcopy --strip-debug "$program" "$folder/vantor"
# The program's modules (the windows, the desktop session's services), loaded by the program when it
# first needs them, go beside it.
here=$(dirname "$program")
for module in vantor-windows.so vantor-session.so; do
  [ -f "$here/$module" ] || { echo "$here/$module is missing (build the vantor target)" >&2; exit 1; }
  objcopy --strip-debug "$here/$module" "$folder/$module"
done
# The Wine/Proton bridge and its Steam launch script, when the build made the bridge.
if [ -f "$here/vantor-bridge.exe" ]; then
  cp "$here/vantor-bridge.exe" "$folder/vantor-bridge.exe"
  install -m 0755 bridge/vantor-bridge-launch.sh "$folder/vantor-bridge-launch.sh"
fi
cp README.md "$folder/README.md"

# Info-ZIP writes archives that libzip's consistency check (the updater's) takes; -X leaves out the
# owner and extra time fields.
archive=Vantor-linux-x86_64.zip
(cd "$work" && zip -q -r -X "$work/$archive" Vantor-linux)
sign() { # FILE OUT.sig
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$1" -out "$work/sig.bin"
  base64 -w0 "$work/sig.bin" > "$2"
  rm -f "$work/sig.bin"
}
sign "$work/$archive" "$work/$archive.sig"
sha=$(sha256sum "$work/$archive" | cut -d' ' -f1)
{
  printf '{"version":"%s","build":"%s","date":"%s","sha256":"%s"' "$version" "$build" "$(date -u +%F)" "$sha"
  [ -z "$min" ] || printf ',"min":"%s"' "$min"
  printf '}\n'
} > "$work/version.json"
sign "$work/version.json" "$work/version.json.sig"

# The archive first, the version file last: no program sees the new build before its archive is there.
for f in "$archive" "$archive.sig" version.json.sig version.json; do
  mv -f "$work/$f" "$out/$f"
done
echo "Release $version ($build) in $out"
