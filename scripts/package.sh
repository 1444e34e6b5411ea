#!/usr/bin/env bash
# Builds the Debian package quillon_<version>_<arch>.deb from a Release build:
#   bash scripts/package.sh            # writes build/quillon_<version>_<arch>.deb
# BUILD_DIR names the build to package (default build/package, built here
# in Release); with PACKAGE_PREBUILT=1 that build is taken as it is. OUT_DIR
# is where the package goes (default build/); PACKAGE_COMPRESSION is
# dpkg-deb's compressor (default xz). The last line printed is the package's
# path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build/package}
out_dir=${OUT_DIR:-$root/build}

if [ -z "${PACKAGE_PREBUILT:-}" ]; then
  "$root/scripts/setup.sh"
  # Debian's hardening flags (fortified functions, full RELRO with bind-now).
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  BUILD_DIR=$build_dir BUILD_TYPE=Release "$root/scripts/build.sh" -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no configured build in $build_dir" >&2; exit 1; }
changelog_version=$(sed -n '1s/^quillon (\([^)]*\)).*/\1/p' "$root/dist/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "package.sh: dist/changelog is for $changelog_version, the build is $version: add an entry" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/quillon
DESTDIR=$stage cmake --install "$build_dir" --prefix /usr >/dev/null
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*

# Manual pages from each program's own help, with the sections help2man cannot
# read off it.
mkdir -p "$stage/usr/share/man/man1"
for program in quillon-server quillon quillon-player; do
  PATH=$stage/usr/bin:$PATH help2man --no-info --no-discard-stderr --help-option=-h \
    --version-string="$version" --include="$root/dist/man/$program.h2m" \
    --output="$stage/usr/share/man/man1/$program.1" "$program"
  gzip -9n "$stage/usr/share/man/man1/$program.1"
done

# The console's icon at the hicolor theme's usual sizes.
for size in 16 32 48 64 128 256; do
  dir=$stage/usr/share/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" -o "$dir/quillon.png" "$root/internal/console/ui/favicon.svg"
done

doc=$stage/usr/share/doc/quillon
gzip -9nc "$root/dist/changelog" >"$doc/changelog.gz"

# Depends: the Debian packages of the libraries the programs link, and the
# programs the engine and its plugins run.
mkdir -p "$work/debian"
printf 'Source: quillon\n\nPackage: quillon\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O -e"$stage/usr/bin/quillon-server" -e"$stage/usr/bin/quillon" \
  -e"$stage/usr/bin/quillon-player" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
rm -rf "$work/debian"
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }
depends="$shlibs, aria2, ffmpeg, yt-dlp, libnss3-tools, ca-certificates, xdg-utils"

installed_size=$(du -sk --apparent-size "$stage/usr" | cut -f1)
mkdir -p "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: quillon
Version: $version
Architecture: $arch
Maintainer: Quillon developers <developers@quillon.invalid>
Installed-Size: $installed_size
Depends: $depends
Recommends: libglib2.0-bin
Section: video
Priority: optional
Homepage: https://quillon.invalid/
Description: local media download workstation
 Quillon keeps download tasks for media URLs (HLS and DASH streams, direct
 files, video pages) in a local engine with a web console, runs aria2 and
 yt-dlp as plugins, converts and extracts audio with ffmpeg, captures media
 URLs through a proxy of its own, and streams finished downloads to browsers
 on the local network.
 .
 The engine runs as a systemd user service (systemctl --user enable --now
 quillon); the package also has the command-line client quillon and the
 player quillon-player.
CONTROL
(cd "$stage" && find usr -type f -printf '%P\n' | sort | sed 's|^|usr/|' | xargs md5sum) >"$stage/DEBIAN/md5sums"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr" -type f -exec chmod 0644 {} +
chmod 0755 "$stage"/usr/bin/* "$stage"/usr/libexec/quillon/*
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out_dir"
deb=$out_dir/quillon_${version}_${arch}.deb
dpkg-deb --root-owner-group -Z"${PACKAGE_COMPRESSION:-xz}" --build "$stage" "$deb" >/dev/null
echo "$deb"
