#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # clang checks the lock annotations (scripts/thread_safety.py)
  clang-16
  # libraries
  libboost-dev libboost-system-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsqlitecpp-dev libsqlite3-dev libre2-dev libssl-dev libzip-dev zlib1g-dev
  libexpat1-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs the engine and its plugins drive
  ffmpeg aria2 yt-dlp media-types zip sqlite3
  # capture: trust stores (certutil, update-ca-certificates, openssl) and the
  # desktop proxy setting (gsettings and its proxy schema)
  libnss3-tools ca-certificates openssl libglib2.0-bin gsettings-desktop-schemas
  # peers used by tests and benchmarks
  nginx-light wrk util-linux procps python3 curl chromium
  # a CJK font, so the console's Chinese screenshots show characters
  fonts-wqy-microhei
  # the Debian package (scripts/package.sh) and its checks
  dpkg-dev help2man librsvg2-bin lintian desktop-file-utils systemd man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js with npm runs the MCP client of the end-to-end tests. It is looked
# for by command: a Node.js build from elsewhere that bundles npm conflicts
# with Debian's npm package, which must then not be asked for.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
