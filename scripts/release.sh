#!/usr/bin/env bash
# Makes every release artifact under build/packages/: the .deb and the
# .tar.gz for amd64, arm64 and armhf, the x86-64 .rpm, and the Windows zip.
# Each Linux program is compiled by this machine's Clang and lld against a
# Debian 11 root of its architecture (tests/debian_root.sh, cached in
# /var/cache/marvolix), so it needs what Debian 11 gives and no more on any
# host; the .deb's Depends is what dpkg-shlibdeps finds the program needs
# from that root's libraries, and the .rpm's Requires is rpm's own scan.
# Needs root (for debootstrap), clang, lld, dpkg-dev and rpm; the Windows
# zip needs MinGW-w64, and is left out, loudly, without it.
#
#   scripts/release.sh            every artifact
#   scripts/release.sh arm64      one architecture's .deb and .tar.gz
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/packages
suite=bullseye
# The root's own GCC provides libstdc++.a, libgcc.a and the start files.
sysroot_packages=libc6-dev,libstdc++-10-dev
arches=(amd64 arm64 armhf)
[ $# -eq 0 ] || arches=("$@")
mkdir -p "$out"

fail() {
  echo "release: $*" >&2
  exit 1
}

# dpkg-shlibdeps on the program, with the root's library packages as the
# ones that provide its shared libraries: each is unpacked, its control
# files too, as a package tree of its own (-S), since the root's own dpkg
# cannot run here. Prints the Depends field.
depends_of() {
  local program=$1 root=$2 arch=$3 trees work
  work=$(mktemp -d)
  trees=()
  for deb in "$root"/var/cache/apt/archives/libc6_*.deb; do
    [ -e "$deb" ] || continue
    local tree=$work/$(basename "$deb" .deb)
    dpkg-deb -R "$deb" "$tree"
    trees+=("-S$tree")
    for dir in "$tree"/lib/* "$tree"/usr/lib/*; do [ -d "$dir" ] && trees+=("-l$dir"); done
  done
  mkdir -p "$work/pkg/debian"
  printf 'Source: marvolix\n\nPackage: marvolix\nArchitecture: any\n' >"$work/pkg/debian/control"
  cp "$program" "$work/pkg/marvolix"
  (cd "$work/pkg" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${trees[@]}" -e marvolix 2>"$work/log") ||
    { cat "$work/log" >&2; rm -rf "$work"; return 1; }
  rm -rf "$work"
}

for arch in "${arches[@]}"; do
  echo "release: $arch, against a Debian 11 root"
  root=$(tests/debian_root.sh "$suite" "$sysroot_packages" "$arch") || fail "no Debian 11 root for $arch"
  build=build/release-$arch
  cmake -S . -B "$build" --toolchain "$PWD/cmake/debian-sysroot.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DMARVOLIX_TESTS=OFF -DMARVOLIX_SYSROOT="$root" -DMARVOLIX_DEBIAN_ARCH="$arch" >/dev/null
  cmake --build "$build" --target marvolix manpage
  shlibs=$(depends_of "$build/marvolix" "$root" "$arch") || fail "dpkg-shlibdeps found no dependencies for $arch"
  depends=${shlibs#shlibs:Depends=}
  [ -n "$depends" ] && [ "$depends" != "$shlibs" ] || fail "dpkg-shlibdeps printed '$shlibs' for $arch"
  echo "release: $arch needs $depends"
  cmake -DMARVOLIX_DEB_DEPENDS="$depends" "$build" >/dev/null
  generators="DEB;TGZ"
  [ "$arch" = amd64 ] && generators="DEB;TGZ;RPM"
  rm -f "$build"/marvolix[-_]*.{deb,rpm,tar.gz}
  (cd "$build" && cpack -G "$generators" >/dev/null)
  cp "$build"/marvolix[-_]*.deb "$build"/marvolix-*.tar.gz "$out/"
  [ "$arch" != amd64 ] || cp "$build"/marvolix-*.rpm "$out/"
done

if [ $# -eq 0 ]; then
  if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    echo "release: the Windows zip"
    cmake --preset windows >/dev/null
    cmake --build --preset windows
    rm -f build/windows/marvolix-*.zip
    (cd build/windows && cpack -G ZIP >/dev/null)
    cp build/windows/marvolix-*.zip "$out/"
  else
    echo "release: MINGW-W64 IS MISSING: the Windows zip was NOT made (apt-get install g++-mingw-w64-x86-64)"
  fi
fi
ls -l "$out"
