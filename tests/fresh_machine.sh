#!/usr/bin/env bash
# A newcomer's first minutes: builds a minimal Debian root of SUITE (by
# default this machine's own release) with git and sudo only, clones this
# checkout into it and runs the two commands of the README's "Two commands"
# section, read from the README itself, each timed. Fails if either fails.
# Needs root; says so and skips when debootstrap cannot be had or cannot
# reach the packages.
#
#   tests/fresh_machine.sh [bookworm|trixie|...]
#
# The root comes from tests/debian_root.sh: the package mirror that this
# machine's apt sources name, the base root cached outside the checkout
# and copied for every run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
suite=${1:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}

skip() {
  echo "fresh: SKIPPED, the README's commands were NOT tried on a fresh ${suite:-Debian} root: $*"
  exit 0
}

[ -n "$suite" ] || skip "this machine names no Debian release"

# The commands: the indented lines of the README's "Two commands" section.
mapfile -t commands < <(awk '/^#/ { inside = ($0 == "## Two commands") } inside && /^    [^ ]/ { sub(/^    /, ""); print }' "$repo/README.md")
[ "${#commands[@]}" -eq 2 ] || { echo "fresh: the README's \"Two commands\" section holds ${#commands[@]} commands, not 2" >&2; exit 1; }

status=0
cache=$("$repo/tests/debian_root.sh" "$suite" git,sudo,ca-certificates 2>"${TMPDIR:-/tmp}/fresh-root-$$.log") || status=$?
reason=$(tail -n 1 "${TMPDIR:-/tmp}/fresh-root-$$.log")
cat "${TMPDIR:-/tmp}/fresh-root-$$.log" >&2
rm -f "${TMPDIR:-/tmp}/fresh-root-$$.log"
if [ "$status" -eq 77 ]; then skip "$reason"; fi
[ "$status" -eq 0 ] || exit 1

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
