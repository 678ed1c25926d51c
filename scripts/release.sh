#!/usr/bin/env bash
# Makes the files of a release for the update download area from a release build of the program:
#   scripts/release.sh PROGRAM SIGNING-KEY.pem OUT-FOLDER [VERSION]
# writes OUT-FOLDER/Vantor-linux-x86_64.zip (the program and the files beside it), its detached Ed25519
# signature Vantor-linux-x86_64.zip.sig (Base64) and version.json. PROGRAM must be built with
# -DVANTOR_BUILD_ID=<revision> and -DVANTOR_UPDATE_KEY=<the public half of SIGNING-KEY> (see README.md).
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,6p' "$0"; exit 2; }
program=$(realpath "$1"); key=$(realpath "$2"); out=$(realpath -m "$3")
cd "$(dirname "$0")/.."
version=${4:-$(sed -n 's/^project(vantor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
build=$(git rev-parse HEAD)
strings "$program" | grep -qx "$build" || { echo "the program was not built from $build (-DVANTOR_BUILD_ID)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Vantor-linux" "$out"
objcopy --strip-debug "$program" "$work/Vantor-linux/vantor"
# The program's modules (the windows, the desktop session's services), loaded by the program when it
# first needs them, go beside it.
for module in vantor-windows.so vantor-session.so; do
  [ -f "$(dirname "$program")/$module" ] || { echo "$(dirname "$program")/$module is missing (build the vantor target)" >&2; exit 1; }
  objcopy --strip-debug "$(dirname "$program")/$module" "$work/Vantor-linux/$module"
done
cp README.md "$work/Vantor-linux/README.md"
(cd "$work" && cmake -E tar cf "$out/Vantor-linux-x86_64.zip" --format=zip Vantor-linux)
openssl pkeyutl -sign -inkey "$key" -rawin -in "$out/Vantor-linux-x86_64.zip" -out "$work/sig.bin"
base64 -w0 "$work/sig.bin" > "$out/Vantor-linux-x86_64.zip.sig"
printf '{"version":"%s","build":"%s","date":"%s"}\n' "$version" "$build" "$(date -u +%F)" > "$out/version.json"
echo "Release $version ($build) in $out"
