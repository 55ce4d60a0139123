#!/usr/bin/env bash
# Builds the fuzzing harnesses (clang++, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a bounded time
# on a copy of its committed seed corpus, all harnesses at once.
#
#   scripts/fuzz.sh [seconds-per-harness]     default 60
#   FUZZ_FORKS=4 scripts/fuzz.sh 600          each harness in 4 worker processes
#   FUZZ_KEEP=dir scripts/fuzz.sh             keep the grown corpora in dir
#   FUZZ_BUILD_DIR=build/fuzz-long ...        build and run elsewhere
#   FUZZ_HARNESSES="fuzz_config" ...          only these harnesses
#
# A crash, a sanitizer report (leaks included), a timeout (10 s for one
# input), running out of memory (2 GB), or a failed check of a harness (such
# as a changed data file for a base that was not packed) fails the run.
# The inputs that show it stay in build/fuzz/artifacts/<harness>/; replay one
# with build/fuzz/fuzz/<harness> <file>, and shrink it with -minimize_crash=1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang libclang-rt-14-dev

seconds=${1:-60}
forks=${FUZZ_FORKS:-0}
read -r -a harnesses <<<"${FUZZ_HARNESSES:-fuzz_data_file fuzz_index_file fuzz_config fuzz_pattern fuzz_repair}"

dir=${FUZZ_BUILD_DIR:-build/fuzz}
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF -DVELMORA_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${harnesses[@]}"

# The committed corpora are only read; each run grows a copy. The harnesses
# keep their scratch files in a folder of their own in memory, removed here
# with everything else, however they ended.
pids=()
work=$(mktemp -d /tmp/velmora-fuzz-run.XXXXXX)
scratch=$(mktemp -d /dev/shm/velmora-fuzz-run.XXXXXX 2>/dev/null || mktemp -d "$work/scratch.XXXXXX")
trap 'if [ "${#pids[@]}" -gt 0 ]; then kill "${pids[@]}" 2>/dev/null || true; wait || true; fi
      rm -rf "$work" "$scratch"' EXIT
# bash runs the EXIT trap on exit, not on a signal: a signal exits.
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM
export VELMORA_FUZZ_DIR=$scratch
artifacts=$PWD/$dir/artifacts
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for h in "${harnesses[@]}"; do
  mkdir -p "$work/corpus/$h" "$artifacts/$h"
  cp -r "fuzz/corpus/$h/." "$work/corpus/$h/"
  extra=()
  if [ "$forks" -gt 0 ]; then extra+=(-fork="$forks" -ignore_crashes=0); fi
  if [ "$h" = fuzz_data_file ] || [ "$h" = fuzz_repair ]; then extra+=(-max_len=16384); fi
  "$dir/fuzz/$h" "$work/corpus/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$h/" "${extra[@]}" \
    >"$work/$h.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-16s %12s %8s %8s %8s  %s\n' harness executions cov ft corpus findings
for i in "${!harnesses[@]}"; do
  h=${harnesses[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log=$work/$h.log
  # The last status line: "#N ... cov: C ft: F corp: K/..." (in fork mode
  # "#N: cov: C ft: F corp: K ...").
  last=$(grep -a -E '^#[0-9]+:?[[:space:]].*cov: ' "$log" | tail -n 1 || true)
  runs=$(sed -n -E 's/^#([0-9]+).*/\1/p' <<<"$last")
  cov=$(sed -n -E 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -n -E 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(find "$work/corpus/$h" -type f | wc -l)
  found=$(find "$artifacts/$h" -type f -newer "$work" -name '*-*' | sort || true)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=1
    printf '%-16s %12s %8s %8s %8s  %s\n' "$h" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corp" \
      "FAILED (exit $status) ${found//$'\n'/ }"
  else
    printf '%-16s %12s %8s %8s %8s  %s\n' "$h" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corp" none
  fi
done

if [ -n "${FUZZ_KEEP:-}" ]; then
  mkdir -p "$FUZZ_KEEP"
  cp -r "$work/corpus/." "$FUZZ_KEEP/"
fi
if [ "$failed" -ne 0 ]; then
  for h in "${harnesses[@]}"; do
    if grep -a -q -E 'ERROR|fuzz check failed|Timeout|out-of-memory|leak' "$work/$h.log"; then
      echo
      echo "---- $h"
      # sed reads to the end, so a long log cannot end the script with SIGPIPE.
      { grep -a -E -A40 'ERROR|fuzz check failed|Timeout|out-of-memory' "$work/$h.log" || true; } |
        sed -n 1,80p
    fi
  done
  echo "fuzz: FAILED" >&2
  exit 1
fi
echo "fuzz: no findings in ${seconds}s per harness"
