#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages and npm.
# Idempotent and quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(build-essential cmake ninja-build pkg-config git
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libzip-dev
  libqrencode-dev libpng-dev libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libx11-dev libxext-dev libsecret-1-dev
  libxcb1-dev libxcb-shape0-dev libxcb-randr0-dev locales
  xvfb xauth x11-utils xdotool imagemagick iproute2 curl procps
  dbus-daemon dbus-bin gnome-keyring
  clang libclang-rt-14-dev chromium
  libsqlite3-dev libpq-dev libargon2-dev postgresql
  openssl libhowardhinnant-date-dev
  wine64 g++-mingw-w64-x86-64-posix ccache)
pkgs+=(dpkg-dev lintian appstream systemd desktop-file-utils zip)  # release archives, Debian packages and their checks
# Node.js may come from another repository with npm bundled; take Debian's only when it is missing.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The window tests run the program under a plain C.UTF-8 locale and under en_US.UTF-8.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  if [ -f /etc/locale.gen ] && command -v locale-gen >/dev/null 2>&1; then
    echo "Generating the en_US.UTF-8 locale"
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO sed -i 's/^# *\(en_US\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^en_US\.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
  fi
fi

# The web application's modules (from web/package-lock.json).
if [ -f web/package.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    echo "Installing npm modules"
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
