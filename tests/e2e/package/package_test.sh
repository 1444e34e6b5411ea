#!/usr/bin/env bash
# package_test.sh BUILD_DIR: packages BUILD_DIR with scripts/package.sh and
# checks what a user installing it gets: the files in their places, Depends
# naming Debian's packages, no lintian error, valid units, desktop entry and
# manual pages, and an engine that starts from the unpacked package with its
# default plugins.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
engine_pid=""
cleanup() {
  [ -z "$engine_pid" ] || kill "$engine_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# gzip keeps the test quick with a sanitizer build's large programs.
deb=$(PACKAGE_PREBUILT=1 PACKAGE_COMPRESSION=gzip BUILD_DIR=$build_dir OUT_DIR=$work bash "$root/scripts/package.sh" | tail -n 1)
[ -f "$deb" ] || fail "no package written ($deb)"
echo "package: $(basename "$deb")"

# What the package holds.
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for want in /usr/bin/quillon-server /usr/bin/quillon /usr/bin/quillon-player \
  /usr/libexec/quillon/quillon-service /usr/libexec/quillon/quillon-player-service \
  /usr/share/quillon/default-plugins/aria2.zip /usr/share/quillon/default-plugins/quillon-core.zip \
  /usr/share/bash-completion/completions/quillon \
  /usr/lib/systemd/user/quillon.service /usr/lib/systemd/user/quillon-player.service \
  /usr/share/applications/quillon.desktop \
  /usr/share/icons/hicolor/scalable/apps/quillon.svg /usr/share/icons/hicolor/48x48/apps/quillon.png \
  /usr/share/man/man1/quillon-server.1.gz /usr/share/man/man1/quillon.1.gz /usr/share/man/man1/quillon-player.1.gz \
  /usr/share/doc/quillon/copyright /usr/share/doc/quillon/changelog.gz; do
  grep -qxF "$want" <<<"$files" || fail "package lacks $want"
done
for zip in "$root"/plugins/*/config.json; do
  name=$(basename "$(dirname "$zip")")
  grep -qxF "/usr/share/quillon/default-plugins/$name.zip" <<<"$files" || fail "package lacks the default plugin $name"
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for want in aria2 ffmpeg yt-dlp libnss3-tools libc6 libcurl4 libsqlite3-0 libssl3; do
  grep -Eq "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want"
done

# Debian's package checker: errors fail, warnings are listed.
lintian_out=$(lintian --allow-root --tag-display-limit 0 "$deb" 2>&1 || true)
[ -z "$lintian_out" ] || printf 'lintian:\n%s\n' "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then
  fail "lintian reports errors"
fi

# The unpacked package: units, desktop entry and manual pages.
pkgroot=$work/root
dpkg-deb -x "$deb" "$pkgroot"
# systemd checks that ExecStart's program exists, so each unit is verified as
# a copy that starts the program of the unpacked tree. A user manager needs a
# runtime folder of its own.
units=$work/units
mkdir -p "$units" "$work/runtime"
chmod 0700 "$work/runtime"
for unit in quillon.service quillon-player.service; do
  sed "s|^ExecStart=/usr/|ExecStart=$pkgroot/usr/|" "$pkgroot/usr/lib/systemd/user/$unit" >"$units/$unit"
  out=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify --man=no "$units/$unit" 2>&1) ||
    fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit warns: $out"
done
desktop-file-validate "$pkgroot/usr/share/applications/quillon.desktop" || fail "desktop entry is not valid"
for page in "$pkgroot"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $(basename "$page") warns: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q NAME || fail "man -l $(basename "$page") shows nothing"
done

# The engine from the unpacked package, started by the user service's own
# launcher with a fresh home: it answers and installs its default plugins
# from the package's folder.
home=$work/home
mkdir -p "$home"
log=$work/engine.log
HOME=$home XDG_DATA_HOME="" XDG_STATE_HOME="" HOST=127.0.0.1 QUILLON_PORT=0 \
  "$pkgroot/usr/libexec/quillon/quillon-service" >"$log" 2>&1 &
engine_pid=$!
address=""
for _ in $(seq 1 600); do
  address=$(sed -n 's/.*Starting HTTP server on \([0-9.:]*\).*/\1/p' "$log" | head -n 1)
  [ -n "$address" ] && break
  kill -0 "$engine_pid" 2>/dev/null || fail "engine exited: $(cat "$log")"
  sleep 0.1
done
[ -n "$address" ] || fail "engine printed no address: $(cat "$log")"
healthy=$(curl -fsS "http://$address/api/v1/healthy") || fail "healthy did not answer"
echo "healthy: $healthy"
data=$home/.local/share/quillon
# Each default package is installed into a folder named after its type.
for zip in "$pkgroot"/usr/share/quillon/default-plugins/*.zip; do
  type=$(python3 -c 'import json, sys, zipfile; print(json.loads(zipfile.ZipFile(sys.argv[1]).read("config.json"))["type"])' "$zip")
  for _ in $(seq 1 300); do
    [ -f "$data/plugins/$type/config.json" ] && break
    sleep 0.1
  done
  [ -f "$data/plugins/$type/config.json" ] ||
    fail "default plugin $type was not installed from the package: $(ls -R "$data/plugins" 2>&1)"
done
[ -d "$home/.local/state/quillon/logs" ] || fail "no log folder in the XDG state folder"
kill -TERM "$engine_pid"
status=0
wait "$engine_pid" || status=$?
engine_pid=""
[ "$status" -eq 0 ] || fail "engine ended with status $status on SIGTERM"
echo "the package installs and runs"
