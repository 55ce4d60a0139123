#!/usr/bin/env bash
# Builds Velmora with g++ and with clang++, warnings as errors, and runs
# every test: the unit and end-to-end tests, the package check, the whole
# suite under the sanitizers, and each fuzzing harness for a minute.
#
# Once the Debian packages it needs are installed (scripts/setup.sh --tests,
# which needs root only when something is missing), it runs to the end as an
# ordinary user. It writes only under build/ and to temporary folders in
# /tmp that it removes; it installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

# The test programs make their scratch folders under TMPDIR: one folder
# here, removed at the end, so that a test program that is killed or aborts
# leaves nothing behind either.
tmp=$(mktemp -d /tmp/velmora-tests.XXXXXX)
chmod 755 "$tmp"  # tests that run a program as another user reach into it
trap 'chmod -R u+rwx "$tmp" 2>/dev/null || true; rm -rf "$tmp"' EXIT
# bash runs the EXIT trap on exit, not on a signal: a signal exits.
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM
export TMPDIR=$tmp

jobs=$(nproc)
# The tests are built in all three builds and run on the first: the clang++
# build shows that they compile clean there, and the Release build (-O3, as
# a plain "cmake -DCMAKE_BUILD_TYPE=Release" makes it) that the optimiser
# finds nothing to warn about either.
for build in "g++ RelWithDebInfo build/test-g++" "clang++ RelWithDebInfo build/test-clang++" \
             "g++ Release build/release-g++"; do
  read -r compiler type dir <<<"$build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type" \
    -DVELMORA_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
done
# A test that hangs fails after ten minutes instead of holding the run.
ctest --test-dir build/test-g++ --output-on-failure -j "$jobs" --timeout 600

# The manual page, the install rules and the Debian package: built, linted,
# unpacked into build/package and used from there.
scripts/check-package.sh

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# leaks included; then each fuzzing harness for a minute.
scripts/sanitize.sh
scripts/fuzz.sh 60

# Every step above ends the script at its first failure, so reaching this
# line means the whole run passed; it is the last line the run prints.
printf '\n== test.sh: all passed (g++, clang++ and Release builds, unit and end-to-end tests, package check, sanitizers, fuzzers) in %d s\n' "$SECONDS"
