#!/bin/sh
# Installs the Debian packages that building (`build`) or testing (`test`)
# needs, with apt-get and without a prompt, unless all are there already:
# then it does nothing. Uses sudo when not run as root.
set -eu
case "${1:-}" in
  build) wanted="cmake:cmake make:make g++:g++" ;;
  test) wanted="cmake:cmake make:make g++:g++ /usr/include/gtest/gtest.h:libgtest-dev objcopy:binutils" ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac
missing=""
# A probe is a command, or the absolute path of a file the package installs.
present() {
  case $1 in
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}
for pair in $wanted; do
  present "${pair%%:*}" || missing="$missing ${pair#*:}"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086 # one word per package
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
