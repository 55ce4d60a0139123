#!/usr/bin/env bash
# Builds Velmora and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang++) in build/asan and runs the whole test
# suite there. Any sanitizer report fails the run: an error, undefined
# behaviour, or a leak at the exit of any test program, velmora itself
# included (the end-to-end tests run the sanitized binary).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh libclang-rt-14-dev

dir=${VELMORA_ASAN_DIR:-build/asan}
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=OFF -DVELMORA_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs"

# Every report ends its process with a failing status, and every report also
# goes to a log file of its own, so that a report from a child process whose
# status a test ignores still fails the run. The test programs' scratch
# folders go in a folder beside it (TMPDIR); both are removed at the end.
logs=$(mktemp -d /tmp/velmora-sanitize.XXXXXX)
tmp=$(mktemp -d /tmp/velmora-sanitize-tmp.XXXXXX)
chmod 755 "$tmp"  # tests that run a program as another user reach into it
trap 'rm -rf "$logs"; chmod -R u+rwx "$tmp" 2>/dev/null || true; rm -rf "$tmp"' EXIT
# bash runs the EXIT trap on exit, not on a signal: a signal exits.
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM

# LeakSanitizer stops the other threads with a tracer of its own; where the
# environment forbids that, it cannot run. Prove it finds a known leak here.
probe_dir=$tmp/lsan-probe
mkdir "$probe_dir"
printf '#include <cstdlib>\nvoid* volatile kept;\nint main(){kept=std::malloc(7);kept=nullptr;return 0;}\n' \
  >"$probe_dir/probe.cc"
clang++ -fsanitize=address -g "$probe_dir/probe.cc" -o "$probe_dir/probe"
probe_out=$(env -u LSAN_OPTIONS ASAN_OPTIONS=detect_leaks=1 "$probe_dir/probe" 2>&1 || true)
rm -rf "$probe_dir"
if ! grep -q "detected memory leaks" <<<"$probe_out"; then
  echo "sanitize: LeakSanitizer cannot run in this environment:" >&2
  echo "$probe_out" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export LSAN_OPTIONS="log_path=$logs/lsan"
export TMPDIR=$tmp

# The scale tests measure the binary's peak memory and descriptors while it
# stands under ptrace: a sanitizer's shadow memory exceeds their limit by
# design, and LeakSanitizer cannot work in a traced process. They run in the
# ordinary suite (scripts/test.sh), not here.
measured='^(ManyBases|LargestBase)\.'
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 -E "$measured" || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo
  echo "sanitize: reports:"
  for f in "$logs"/*; do
    echo "---- $(basename "$f")"
    cat "$f"
  done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED" >&2
  exit "$status"
fi
echo "sanitize: the whole suite passed with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, no reports"
