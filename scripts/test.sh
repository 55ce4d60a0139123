#!/usr/bin/env bash
# Builds Velmora with g++ and with clang++, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
for compiler in g++ clang++; do
  dir=build/test-$compiler
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs"
done
# The tests run once, on the g++ build; the clang++ build shows it compiles clean.
ctest --test-dir build/test-g++ --output-on-failure -j "$jobs"

# The manual page, the install rules and the Debian package: built,
# installed, used and removed again.
scripts/check-package.sh

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# leaks included; then each fuzzing harness for a minute.
scripts/sanitize.sh
scripts/fuzz.sh 60
