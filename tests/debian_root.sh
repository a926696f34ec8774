#!/usr/bin/env bash
# Prints the path of a minimal Debian root of SUITE (debootstrap, variant
# minbase, with the comma-separated PACKAGES too) for ARCH (default this
# machine's), built once from the mirror that this machine's apt sources
# name and then kept in MARVOLIX_ROOT_CACHE (default /var/cache/marvolix).
# A root of this machine's architecture is installed whole; one of another
# (arm64, armhf) is debootstrap's first stage with every package it fetched
# unpacked over it, since its programs cannot run here: its files are all
# there, to compile against or to run under qemu-user with -L, but no
# package is configured. Callers copy it before they change it. Needs root
# and debootstrap; when it cannot build the root it says why on standard
# error and exits 77.
#
#   root=$(tests/debian_root.sh bullseye)
#   root=$(tests/debian_root.sh trixie git,sudo,ca-certificates)
#   sysroot=$(tests/debian_root.sh bullseye libc6-dev,libstdc++-10-dev arm64)
set -euo pipefail
suite=${1:?usage: debian_root.sh SUITE [PACKAGES] [ARCH]}
packages=${2:-}
native=$(dpkg --print-architecture)
arch=${3:-$native}
cache=${MARVOLIX_ROOT_CACHE:-/var/cache/marvolix}

cannot() {
  echo "$*" >&2
  exit 77
}

[ "$(id -u)" -eq 0 ] || cannot "needs root"
command -v debootstrap >/dev/null || cannot "debootstrap is missing (apt-get install debootstrap)"
[ -e "/usr/share/debootstrap/scripts/$suite" ] || cannot "this debootstrap knows no suite $suite"
own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# The first mirror that this machine's apt sources give for its own release
# (or, on a machine that names none, for any), in either format: deb822
# .sources files, or one-line sources.list. The same mirror serves every
# Debian release it still carries.
mirror=$(
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null
    echo
  } | awk -v suite="$own" '
    /^[[:space:]]*$/ { if (types ~ /deb/ && (suite == "" || suites ~ ("(^| )" suite "( |$)")) && uri ~ /\/debian\/?$/ && !found) { print uri; found = 1 } types = suites = uri = ""; next }
    /^Types:/ { types = $0 }
    /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
    /^URIs:/ { uri = $2 }'
)
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk -v suite="$own" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { if (suite == "" || $(i + 1) == suite) { print $i; exit } break } }' /etc/apt/sources.list)
fi
mirror=$(echo "$mirror" | head -n 1)
[ -n "$mirror" ] || cannot "no Debian mirror in this machine's apt sources"

root=$cache/$suite-minbase${packages:+-${packages//,/-}}
[ "$arch" = "$native" ] || root=$root-$arch
if [ ! -f "$root/.complete" ]; then
  echo "debian_root: building a $suite $arch root from $mirror into $root" >&2
  rm -rf "$root.partial"
  mkdir -p "$cache"
  foreign=()
  [ "$arch" = "$native" ] || foreign=(--foreign "--arch=$arch")
  if ! debootstrap "${foreign[@]}" --variant=minbase ${packages:+--include=$packages} "$suite" "$root.partial" \
    "$mirror" >"$root.log" 2>&1; then
    tail -n 5 "$root.log" >&2
    rm -rf "$root.partial"
    cannot "debootstrap could not build a $suite $arch root from $mirror"
  fi
  if [ "$arch" != "$native" ]; then
    for deb in "$root.partial"/var/cache/apt/archives/*.deb; do dpkg-deb -x "$deb" "$root.partial"; done
  fi
  # Absolute links (libpthread.so -> /lib/...) would lead a compiler that
  # uses the root as its sysroot to this machine's own files: made relative,
  # they lead to the same files inside the root wherever it lies.
  find "$root.partial" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root.partial$(readlink "$link")")" "$link"
  done
  touch "$root.partial/.complete"
  rm -rf "$root"
  mv "$root.partial" "$root"
fi
echo "$root"
