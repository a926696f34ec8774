#!/usr/bin/env bash
# A newcomer's first minutes: builds a minimal Debian root (debootstrap,
# with git and sudo only), clones this checkout into it and runs the two
# commands of the README's "Two commands" section, read from the README
# itself, each timed. Fails if either fails. Needs root; says so and skips
# when debootstrap cannot be had or cannot reach the packages.
#
#   tests/fresh_machine.sh
#
# The package mirror is the one this machine's own apt sources name. The
# base root is cached in MARVOLIX_FRESH_ROOT_CACHE (default
# /var/cache/marvolix/fresh-root) and copied for every run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${MARVOLIX_FRESH_ROOT_CACHE:-/var/cache/marvolix/fresh-root}

skip() {
  echo "fresh: SKIPPED, the README's commands were NOT tried on a fresh root: $*"
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v debootstrap >/dev/null || skip "debootstrap is missing (apt-get install debootstrap)"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "this machine names no Debian release"

# The first mirror that this machine's apt sources give for its own release,
# in either format (deb822 .sources files, or one-line sources.list).
mirror=$(
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null
    echo
  } | awk -v suite="$suite" '
    /^[[:space:]]*$/ { if (types ~ /deb/ && suites ~ ("(^| )" suite "( |$)") && uri != "" && !found) { print uri; found = 1 } types = suites = uri = ""; next }
    /^Types:/ { types = $0 }
    /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
    /^URIs:/ { uri = $2 }'
)
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk -v suite="$suite" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { if ($(i + 1) == suite) { print $i; exit } break } }' /etc/apt/sources.list)
fi
mirror=$(echo "$mirror" | head -n 1)
[ -n "$mirror" ] || skip "no Debian mirror for $suite in this machine's apt sources"

# The commands: the indented lines of the README's "Two commands" section.
mapfile -t commands < <(awk '/^#/ { inside = ($0 == "## Two commands") } inside && /^    [^ ]/ { sub(/^    /, ""); print }' "$repo/README.md")
[ "${#commands[@]}" -eq 2 ] || { echo "fresh: the README's \"Two commands\" section holds ${#commands[@]} commands, not 2" >&2; exit 1; }

if [ ! -f "$cache/.complete" ]; then
  echo "fresh: building a $suite root from $mirror into $cache"
  rm -rf "$cache.partial"
  mkdir -p "$(dirname "$cache")"
  if ! debootstrap --variant=minbase --include=git,sudo,ca-certificates "$suite" "$cache.partial" "$mirror" \
    >"$cache.log" 2>&1; then
    tail -n 5 "$cache.log"
    rm -rf "$cache.partial"
    skip "debootstrap could not build a root from $mirror"
  fi
  touch "$cache.partial/.complete"
  rm -rf "$cache"
  mv "$cache.partial" "$cache"
fi

work=$(mktemp -d /var/tmp/marvolix-fresh-XXXXXX)
root=$work/root
cleanup() {
  for mount in "$root/tmp" "$root/dev/pts" "$root/dev" "$root/proc"; do
    mountpoint -q "$mount" 2>/dev/null && umount -l "$mount"
  done
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$cache" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# A proxy that this machine's apt goes through is needed in the root too.
for conf in /etc/apt/apt.conf.d/*; do
  if grep -qi 'proxy' "$conf" 2>/dev/null; then cp "$conf" "$root/etc/apt/apt.conf.d/"; fi
done
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  git clone -q "$repo" "$root/root/marvolix"
else  # a checkout without its history: the files as they are, builds left out
  mkdir "$root/root/marvolix"
  tar -C "$repo" --exclude=./build -cf - . | tar -C "$root/root/marvolix" -xf -
fi
proxies=()
for variable in http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy; do
  [ -n "${!variable:-}" ] && proxies+=("$variable=${!variable}")
done

failed=0
for i in 0 1; do
  echo "fresh: command $((i + 1)): ${commands[$i]}"
  begun=$(date +%s.%N)
  if chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb "${proxies[@]}" /bin/sh -c "cd /root/marvolix && ${commands[$i]}" >"$work/command$i.log" 2>&1; then
    status=passed
  else
    status=FAILED
    failed=1
    grep -v -e '^Setting up' -e '^Selecting' -e '^Preparing' -e '^Unpacking' -e 'Reading database' \
      "$work/command$i.log" | tail -n 60
  fi
  echo "fresh: command $((i + 1)) $status in $(awk -v a="$begun" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
done
[ "$failed" -eq 0 ] && echo "fresh: both commands passed on a fresh $suite root"
exit "$failed"
