#!/usr/bin/env bash
# Builds Velmora, writes a sample set of bases and runs the tool on it:
# first a check, then a pack, then a check of the packed set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

dir=build/demo
cmake -S . -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$dir/build" -j "$(nproc)" >/dev/null
rm -rf "$dir/bases"
mkdir -p "$dir/bases"
"$dir/build/mkbases" sample "$dir/bases"
velmora=$PWD/$dir/build/velmora

cd "$dir/bases"
echo "\$ ls"; ls
echo
echo "\$ velmora -t *.sqd"
set +e
"$velmora" -t *.sqd; code=$?
echo "(exit code $code)"
echo
echo "\$ velmora -bdamaged.log *.sqd"
"$velmora" -bdamaged.log *.sqd; code=$?
echo "(exit code $code)"
echo
echo "\$ cat damaged.log"; cat damaged.log 2>/dev/null
echo
echo "\$ velmora -t *.sqd"
"$velmora" -t *.sqd; code=$?
echo "(exit code $code)"
