#!/usr/bin/env bash
# Builds the libraries the Windows build links statically (OpenSSL, curl, libzip,
# libpng, libqrencode, pugixml) for x86_64-w64-mingw32 from Debian's own source
# packages, with Debian's MinGW-w64 toolchain, into a prefix outside the source tree.
# zlib is Debian's own MinGW package; Boost, nlohmann-json and date are header-only
# and are linked into the prefix's include folder from Debian's -dev packages.
#
# The prefix is named by a hash of everything that decides its contents (the source
# package versions, the cross compiler and runtime, this script and the toolchain
# file), so a later run with the same inputs reuses it and any change builds anew.
# Each library leaves a stamp when it is installed, so a folder left half-built by
# an interrupted run is finished, not trusted.
#
# Progress goes to stderr; the prefix is the only line on stdout:
#   prefix=$(scripts/build-windows-deps.sh)
# Environment: VANTOR_WIN_DEPS (cache folder, default ~/.cache/vantor/mingw-deps),
# VANTOR_WIN_DEPS_JOBS (parallel jobs, default nproc). --verify checks a reused
# prefix again.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

triple=x86_64-w64-mingw32
cache=${VANTOR_WIN_DEPS:-$HOME/.cache/vantor/mingw-deps}
jobs=${VANTOR_WIN_DEPS_JOBS:-$(nproc)}
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
sysroot=/usr/$triple
# Source packages in build order (curl needs OpenSSL).
srcpkgs=(openssl curl libzip libpng1.6 qrencode pugixml)

reverify=0
for arg in "$@"; do
  case $arg in
    --verify) reverify=1 ;;
    *) echo "usage: $0 [--verify]" >&2; exit 2 ;;
  esac
done

say() { echo "$*" >&2; }
die() { say "build-windows-deps: $*"; exit 1; }
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"

# --- Debian packages -------------------------------------------------------------
pkgs=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev dpkg-dev
  cmake ninja-build pkg-config make perl wine64
  libboost-dev nlohmann-json3-dev libhowardhinnant-date-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- deb-src for the machine's own Debian archive ---------------------------------
# shellcheck source=/dev/null
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release"

# Prints deb-src entries for every enabled binary entry of this release that has no
# source entry: deb822 stanzas from *.sources files, one-line entries from *.list.
derive_deb_src() {
  local kind=$1; shift
  if [ "$kind" = sources ]; then
    awk -v rel="$codename" '
      function flush() {
        if (n && types ~ /(^|[ \t])deb([ \t]|$)/ && types !~ /deb-src/ && tolower(enabled) !~ /^(no|false)$/ && suites_ok) {
          print "Types: deb-src"; for (i = 1; i <= n; i++) print lines[i]; print ""
        }
        n = 0; types = ""; enabled = ""; suites_ok = 0
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (!skip) lines[++n] = $0; next }
      {
        skip = 0
        field = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (field == "types:") { types = value; skip = 1; next }
        if (field == "enabled:") enabled = value
        if (field == "suites:") {
          m = split(value, s, /[ \t]+/)
          for (i = 1; i <= m; i++) if (s[i] ~ ("^" rel "(-|$)")) suites_ok = 1
        }
        lines[++n] = $0
      }
      END { flush() }' "$@"
  else
    awk -v rel="$codename" '
      /^[ \t]*deb[ \t]/ {
        line = $0; sub(/^[ \t]*deb/, "deb-src", line)
        rest = $0; sub(/^[ \t]*deb[ \t]+(\[[^]]*\][ \t]+)?/, "", rest)
        split(rest, f, /[ \t]+/)
        if (f[2] ~ ("^" rel "(-|$)")) print line
      }' "$@"
  fi
}

add_deb_src() {
  local lists=() sources=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && lists+=("$f"); done
  for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && sources+=("$f"); done
  if [ ${#sources[@]} -gt 0 ] && grep -qiE '^Types:.*deb-src' "${sources[@]}"; then return 1; fi
  if [ ${#lists[@]} -gt 0 ] && grep -qE '^[[:space:]]*deb-src[[:space:]]' "${lists[@]}"; then return 1; fi
  local s="" l=""
  [ ${#sources[@]} -gt 0 ] && s=$(derive_deb_src sources "${sources[@]}")
  [ ${#lists[@]} -gt 0 ] && l=$(derive_deb_src list "${lists[@]}")
  [ -n "$s$l" ] || die "no Debian $codename entry in the apt sources to derive deb-src from"
  say "Adding deb-src entries for $codename to the apt sources"
  [ -n "$s" ] && printf '%s\n' "$s" | $SUDO tee /etc/apt/sources.list.d/vantor-deb-src.sources >/dev/null
  [ -n "$l" ] && printf '%s\n' "$l" | $SUDO tee /etc/apt/sources.list.d/vantor-deb-src.list >/dev/null
  return 0
}

# Source packages are downloaded once per version into $srcdir. The version taken is
# the newest one the Sources index lists whose files the archive actually serves (a
# mirror may list a security update before it carries the update's source).
srcdir=$cache/sources
mkdir -p "$srcdir"
declare -A version
newest_first() {
  local sorted=() v i j
  for v in "$@"; do
    sorted+=("$v")
    for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
      j=$((i - 1))
      dpkg --compare-versions "${sorted[i]}" gt "${sorted[j]}" || break
      v=${sorted[i]}; sorted[i]=${sorted[j]}; sorted[j]=$v
    done
  done
  printf '%s\n' "${sorted[@]}"
}
# The upstream tarballs a .dsc names, each checked against its SHA-256 there.
orig_tarballs_ok() {
  local dir=$1 dsc=$2 sum name found=0
  while read -r sum _ name; do
    case $name in *.asc) continue ;; *.orig.tar.* | *.orig-*.tar.*) ;; *) continue ;; esac
    [ -f "$dir/$name" ] || return 1
    echo "$sum  $dir/$name" | sha256sum -c --quiet - >/dev/null 2>&1 || return 1
    found=1
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dir/$dsc")
  [ "$found" = 1 ]
}
fetch_source() {
  local p=$1 v tmp dsc
  local listed=()
  mapfile -t listed < <(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  [ ${#listed[@]} -gt 0 ] || return 1
  for v in $(newest_first "${listed[@]}"); do
    if [ -f "$srcdir/$p=$v.ok" ]; then version[$p]=$v; return 0; fi
    # A version the archive did not serve is asked for again after a day.
    if [ -n "$(find "$srcdir" -maxdepth 1 -name "$p=$v.missing" -mmin -1440 2>/dev/null)" ]; then continue; fi
    dsc=${p}_${v#*:}.dsc
    tmp=$(mktemp -d "$srcdir/.get.XXXXXX")
    if (cd "$tmp" && apt-get source --download-only -qq "$p=$v") >"$tmp/apt.log" 2>&1; then
      : >"$tmp/$p=$v.ok"
    elif [ -f "$tmp/$dsc" ] && orig_tarballs_ok "$tmp" "$dsc"; then
      # Some mirrors serve the upstream tarball but not Debian's packaging of it: build
      # the upstream source, verified against the .dsc, without Debian's patches.
      say "  $p $v: the archive serves only the upstream tarball; building it without Debian's patches"
      echo "upstream only" >"$tmp/$p=$v.ok"
    else
      say "  $p $v: the archive does not serve its source; trying the previous version"
      rm -rf "$tmp"
      touch "$srcdir/$p=$v.missing"
      continue
    fi
    rm "$tmp/apt.log"
    mv -f "$tmp"/* "$srcdir/"
    rm -rf "$tmp"
    version[$p]=$v
    return 0
  done
  return 1
}
if ! apt-cache showsrc --only-source "${srcpkgs[0]}" 2>/dev/null | grep -q '^Version:'; then
  add_deb_src || true
  $SUDO apt-get update -qq
fi
for p in "${srcpkgs[@]}"; do
  fetch_source "$p" || die "no source package $p can be downloaded; is deb-src in the apt sources?"
done

# --- The prefix ------------------------------------------------------------------
pkgver() { dpkg-query -W -f='${Version}' "$1"; }
key=$(
  for p in "${srcpkgs[@]}"; do echo "$p ${version[$p]}"; done
  echo "gcc $($triple-gcc-posix -dumpfullversion) $(pkgver gcc-mingw-w64-x86-64-posix)"
  echo "runtime $(pkgver mingw-w64-x86-64-dev) zlib $(pkgver libz-mingw-w64-dev)"
  sha256sum "$repo/scripts/build-windows-deps.sh" "$toolchain" | awk '{print $1}'
)
hash=$(printf '%s\n' "$key" | sha256sum | cut -c1-16)
prefix=$cache/$hash
work=$cache/work/$hash
stamps=$prefix/.stamps
mkdir -p "$stamps" "$work/logs"

# One build of a prefix at a time (another checkout on this machine may run too).
exec 9>"$cache/$hash.lock"
flock 9
printf '%s\n' "$key" >"$prefix/inputs.txt"

zlib_a=$sysroot/lib/libz.a
[ -f "$zlib_a" ] || die "$zlib_a missing (libz-mingw-w64-dev)"

cmake_lib() { # source folder, then the project's options
  local src=$1; shift
  cmake -S "$src" -B "$src/_build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVANTOR_WIN_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DZLIB_LIBRARY="$zlib_a" -DZLIB_INCLUDE_DIR="$sysroot/include" "$@"
  cmake --build "$src/_build" -j"$jobs"
  cmake --install "$src/_build"
}

build_openssl() {
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 no-shared no-module no-tests \
    --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib
  # The libraries, headers and .pc files only: no openssl.exe, no manuals.
  make -j"$jobs" build_libs
  make install_dev
}
build_curl() {
  cmake_lib . -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_ZLIB=ON -DCURL_USE_SCHANNEL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_THREADED_RESOLVER=ON
  # A static libcurl must be compiled against with CURL_STATICLIB, or its functions are
  # declared as DLL imports; the CMake target says so, curl's CMake-made .pc file not.
  # shellcheck disable=SC2016
  sed -i 's/^Cflags: -I${includedir}/& -DCURL_STATICLIB/' "$prefix/lib/pkgconfig/libcurl.pc"
  grep -q CURL_STATICLIB "$prefix/lib/pkgconfig/libcurl.pc"
}
build_libzip() {
  cmake_lib . -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}
build_libpng1.6() {
  cmake_lib . -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}
build_qrencode() {
  cmake_lib . -DWITH_TOOLS=OFF -DWITH_TESTS=OFF
}
build_pugixml() {
  cmake_lib . -DPUGIXML_BUILD_TESTS=OFF
}

# Unpacks a source package (Debian's patches applied) into a fresh folder and builds it.
unpack_and_build() {
  local p=$1 v=${version[$1]}
  rm -rf "${work:?}/$p"
  if [ -s "$srcdir/$p=$v.ok" ]; then
    local orig
    orig=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$srcdir/${p}_${v#*:}.dsc" | awk '{print $3}' | grep -E '\.orig\.tar\.[a-z0-9]+$')
    mkdir -p "$work/$p"
    tar -xf "$srcdir/$orig" -C "$work/$p" --strip-components=1
  else
    dpkg-source -x "$srcdir/${p}_${v#*:}.dsc" "$work/$p"
    rm -f "$work/${p}_"*  # the tarballs dpkg-source leaves beside the folder
  fi
  cd "$work/$p"
  "build_$p"
}

say "Windows libraries: $prefix"
for p in "${srcpkgs[@]}"; do
  if [ -f "$stamps/$p" ]; then
    say "  $p ${version[$p]}: reused"
    continue
  fi
  log=$work/logs/$p.log
  start=$SECONDS
  # errexit holds inside the subshell only outside a condition, hence the explicit status.
  set +e
  (set -e; unpack_and_build "$p") >"$log" 2>&1
  rc=$?
  set -e
  if [ "$rc" != 0 ]; then
    say "  $p ${version[$p]}: FAILED; the last lines of $log:"
    tail -n 40 "$log" | sed 's/^/    /' >&2
    exit 1
  fi
  rm -rf "${work:?}/$p"
  echo "${version[$p]}" >"$stamps/$p"
  rm -f "$stamps/verified"
  say "  $p ${version[$p]}: built in $((SECONDS - start)) s"
done

# Header-only libraries: Debian's headers carry nothing of the build machine.
for h in boost nlohmann date; do
  [ -d "/usr/include/$h" ] || die "/usr/include/$h missing"
  ln -sfn "/usr/include/$h" "$prefix/include/$h"
done

# --- Verification: link everything statically and run it under Wine ---------------
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || die "no wine64"
run_wine() {
  WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "$wine" "$@"
}

verify() {
  local v=$work/verify
  rm -rf "$v"; mkdir -p "$v"
  cat >"$v/asio.cpp" <<'EOF'
// Boost.Asio alone needs only the Windows socket libraries.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio.hpp>
#include <cstdio>
int main() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::printf("Boost.Asio %d.%d.%d: listening on 127.0.0.1:%u\n", BOOST_ASIO_VERSION / 100000,
              BOOST_ASIO_VERSION / 100 % 1000, BOOST_ASIO_VERSION % 100, acceptor.local_endpoint().port());
}
EOF
  cat >"$v/libs.cpp" <<'EOF'
// Every library of the Windows build, linked statically, each used once.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/version.hpp>
#include <curl/curl.h>
#include <date/date.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <png.h>
#include <pugixml.hpp>
#include <qrencode.h>
#include <zip.h>
#include <zlib.h>
#include <cstdio>
#include <cstring>

int main() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr) || md[0] != 0xba) return 1;
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 2;
  CURL* curl = curl_easy_init();
  if (!curl) return 2;
  curl_easy_cleanup(curl);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = mem ? zip_open_from_source(mem, ZIP_CREATE, &error) : nullptr;
  if (!archive) return 3;
  zip_discard(archive);

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return 4;
  png_destroy_write_struct(&png, nullptr);

  QRcode* qr = QRcode_encodeString("vantor", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr || qr->width < 21) return 5;
  QRcode_free(qr);

  pugi::xml_document doc;
  if (!doc.load_string("<a b='1'/>") || doc.child("a").attribute("b").as_int() != 1) return 6;

  nlohmann::json j = {{"ok", true}};
  using namespace date;
  std::string day = format("%F", sys_days{2026_y / January / 1});

  std::printf("OpenSSL: %s\n", OpenSSL_version(OPENSSL_VERSION));
  std::printf("curl: %s\n", curl_version());
  std::printf("libzip: %s\n", zip_libzip_version());
  std::printf("libpng: %s\n", png_get_libpng_ver(nullptr));
  std::printf("libqrencode: %s\n", QRcode_APIVersionString());
  std::printf("pugixml: %d.%d\n", PUGIXML_VERSION / 1000, PUGIXML_VERSION % 1000 / 10);
  std::printf("zlib: %s\n", zlibVersion());
  std::printf("Boost: %d.%d.%d\n", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  std::printf("nlohmann-json: %d.%d.%d %s\n", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
              NLOHMANN_JSON_VERSION_PATCH, j.dump().c_str());
  std::printf("date: %s\n", day.c_str());
  curl_global_cleanup();
}
EOF
  # The prefix's headers are system headers, as Debian's are to the Linux build.
  local cxx=("$triple-g++-posix" -std=c++20 -O1 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -isystem "$prefix/include")
  local pc
  pc=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$sysroot/lib/pkgconfig" PKG_CONFIG_PATH="" \
    pkg-config --static --cflags --libs libcurl libzip libpng libqrencode pugixml openssl zlib)
  pc=${pc//-I$prefix\/include /}
  echo "pkg-config: $pc"
  "${cxx[@]}" -static "$v/asio.cpp" -o "$v/asio.exe" -lws2_32 -lmswsock
  # shellcheck disable=SC2086
  "${cxx[@]}" -static "$v/libs.cpp" -o "$v/libs.exe" $pc -lmswsock
  run_wine "$v/asio.exe" | tr -d '\r' >"$v/asio.out"
  run_wine "$v/libs.exe" | tr -d '\r' >"$v/libs.out"
  cat "$v/asio.out" "$v/libs.out"
  grep -q 'listening on' "$v/asio.out"
  grep -q '^date: 2026-01-01$' "$v/libs.out"
  cat "$v/libs.out" "$v/asio.out" >"$prefix/versions.txt"
}

if [ "$reverify" = 1 ] || [ ! -f "$stamps/verified" ]; then
  rm -f "$stamps/verified"
  start=$SECONDS
  set +e
  (set -e; verify) >"$work/logs/verify.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" != 0 ]; then
    say "  verification FAILED; the last lines of $work/logs/verify.log:"
    tail -n 40 "$work/logs/verify.log" | sed 's/^/    /' >&2
    exit 1
  fi
  rm -rf "$work/wine" "$work/verify"
  touch "$stamps/verified"
  say "  verified under Wine in $((SECONDS - start)) s:"
else
  say "  verified before:"
fi
sed 's/^/    /' "$prefix/versions.txt" >&2
echo "$prefix"
