#!/usr/bin/env bash
# Other machines: the tests as a 32-bit build (i686, GoogleTest built from
# Debian's sources for it, linked statically, run natively or under
# qemu-i386), and the tool for a big-endian machine (s390x, under
# qemu-s390x) on the examples and a large mixed input, its image and
# progress text compared byte for byte with the native build's.
# Usage: .ci/cross.sh NATIVE_BUILD_DIR (a build with marvolix and mixed_shapes)
set -euo pipefail
cd "$(dirname "$0")/.."
native=$(realpath "${1:-build/ci}")
echo "ci: a 32-bit build of the tests (i686) and the tool on a big-endian machine (s390x)"
root=$PWD/build/cross

# cross_configure ARCH DIR [CMAKE ARGS...]: a static build for ARCH-linux-gnu.
cross_configure() {
  local arch=$1 dir=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
    -DCMAKE_CXX_COMPILER="$arch-linux-gnu-g++" -DCMAKE_BUILD_TYPE=Release -DMARVOLIX_WERROR=ON \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_EXE_LINKER_FLAGS=-static "$@" >/dev/null
}

echo "cross: GoogleTest for i686"
gtest=$root/i686-gtest
cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=i686 \
  -DCMAKE_CXX_COMPILER=i686-linux-gnu-g++ -DCMAKE_C_COMPILER=i686-linux-gnu-gcc -DBUILD_GMOCK=OFF \
  -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
cmake --build "$gtest/build" --target install >/dev/null

echo "cross: the tests as a 32-bit build (i686)"
emulator=()
printf 'int main() { return 0; }\n' | i686-linux-gnu-g++ -static -x c++ - -o "$root/probe32"
"$root/probe32" 2>/dev/null || emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR=qemu-i386-static)
cross_configure i686 "$root/i686" -DMARVOLIX_REQUIRE_TESTS=ON -DCMAKE_PREFIX_PATH="$gtest/install" \
  -DCMAKE_FIND_ROOT_PATH="/usr/i686-linux-gnu;$gtest/install" "${emulator[@]}"
cmake --build "$root/i686"
file "$root/i686/marvolix" | grep -q 'ELF 32-bit' || { echo "cross: $root/i686/marvolix is not 32-bit"; exit 1; }
# A static program takes no preloaded library and has no iconv converters,
# and needs less memory than the sweep of address-space limits looks for:
# the tests that inject faults into the tool, need Shift-JIS or sweep the
# limits run on the native build only.
native_only='Banner.Utf8AndShiftJisAreTheSameText|Cli.ShiftJisLocaleGetsTheShiftJisBanner|'
native_only+='Cli.MessageAfterProgressShowsAloneOnATerminal|Replace.FailedRunsLeaveTheEarlierImage|'
native_only+='Replace.HardLinkedOutputIsWrittenInPlace|Replace.BlockDeviceGetsTheImage|'
native_only+='Replace.EveryEarlierFileAgainstEveryEnding|Cli.LateMessageStartsALineWhenRedirected|'
native_only+='Cli.LateReadErrorAfterProgressStartsALine|OutputMethodRun.CleanupRemovesOnlyItsOwnHiddenFile|'
native_only+='OutputMethodRun.EveryTerminatingSignalCleansUp|OutputMethodRun.SignalsAreHeldAroundLinkRenameAndLastClose|'
native_only+='OutputMethodRun.LowMemoryIsAFailureLikeAnyOther|OutputMethodRun.InPlaceEveryWriteIsOnTheMainThread|'
native_only+='Replace.AnInputCutWhileOneThreadReadsItIsAReadError|Replace.AFileSystemWithoutModesStillReplaces|'
native_only+='Replace.HiddenNamesOfOtherProgramsAreLeftAlone'
ctest --test-dir "$root/i686" --output-on-failure -E "^($native_only)\$"

echo "cross: the tool for a big-endian machine (s390x), against the native build"
cross_configure s390x "$root/s390x" -DMARVOLIX_TESTS=OFF
cmake --build "$root/s390x" --target marvolix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$native/mixed_shapes" $((6 << 20)) 11 >"$work/MIXED.S28"
for input in examples/*.S28 "$work/MIXED.S28"; do
  "$native/marvolix" "$input" "$work/native.bin" >"$work/native.txt"
  timeout 600 qemu-s390x-static "$root/s390x/marvolix" "$input" "$work/s390x.bin" >"$work/s390x.txt"
  cmp "$work/native.bin" "$work/s390x.bin"
  cmp "$work/native.txt" "$work/s390x.txt"
  echo "cross: $(basename "$input"): the same image and progress text on s390x"
done
echo "cross: passed"
