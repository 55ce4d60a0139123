#!/usr/bin/env bash
# The benchmark: measures velmora against the physical limit of its job, the
# time the machine needs to read the bases once (cat) and to rewrite them
# safely (a durable copy of each file: copy, fsync, rename over it, fsync
# the directory), and prints one table of ratios, with the system calls
# each command makes beside its time.
#
#   scripts/bench.sh            full sizes (about 500 MB sets; a few minutes)
#   scripts/bench.sh --quick    small sizes, for a fast smoke run
#   scripts/bench.sh --profile  also prints callgrind hotspots and the calls by kind
#   scripts/bench.sh --big      only the rows of big bases (17,000, 100,000 and
#                               1,000,000 messages in one base): time and peak
#                               memory of a check, a pack and a purge
#   scripts/bench.sh --group    only the rows of a pack of many changed bases
#                               against one group replacement of their files
#                               (on the disk and on a tmpfs) and the check of
#                               a 53 MB base in shuffled chain order
#   VELMORA_BENCH_BINARY=path scripts/bench.sh   measures that velmora binary
#
# Run as root, the check is also timed on a cold cache (the page cache is
# dropped before each run of each command); otherwise that pair is skipped
# with a note.
#
# Everything it writes goes under build/bench: the optimised build, the
# generated bases (build/bench/data, kept between runs and regenerated only
# when their arguments or the generator change) and the raw results
# (build/bench/results: hyperfine JSON, strace, /usr/bin/time and callgrind
# output).
#
# Each ratio is velmora's median over the baseline's median, both measured on
# the same files (with a warm cache unless the row says cold), in rounds that
# take turns at going first. Nothing here fails on time: it prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
profile=0
big_only=0
group_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --profile) profile=1 ;;
    --big) big_only=1 ;;
    --group) group_only=1 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--profile] [--big] [--group]" >&2; exit 3 ;;
  esac
done

# ---- tools ---------------------------------------------------------------------
extra=(hyperfine valgrind time python3 strace)
if [ "$big_only" = 1 ]; then extra=(time); fi
"$root/scripts/setup.sh" "${extra[@]}"

# ---- build -----------------------------------------------------------------------
build=$root/build/bench
echo "Building an optimised velmora and mkbases in build/bench ..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmora mkbases >/dev/null
# VELMORA_BENCH_BINARY measures another build of velmora (an older one, to
# compare) on the same data.
V=${VELMORA_BENCH_BINARY:-$build/velmora}
mkbases=$build/mkbases

# ---- sizes -----------------------------------------------------------------------
if [ "$quick" = 1 ]; then
  set_mb=50; chain_frames=4096; many_count=200; small_mb=10
  rounds=2; check_runs=3; pack_runs=2; big_counts="17000 100000"
  group_count=200; chain_mb=13
else
  set_mb=500; chain_frames=16384; many_count=2000; small_mb=50
  rounds=3; check_runs=5; pack_runs=3; big_counts="17000 100000 1000000"
  group_count=2000; chain_mb=53
fi

# ---- data ------------------------------------------------------------------------
data=$build/data
results=$build/results
mkdir -p "$data"
rm -rf "$results"
mkdir -p "$results"
generator=$(sha1sum "$mkbases" | cut -d' ' -f1)

# gen NAME MKBASES-ARGS...: writes $data/NAME unless it already holds exactly these bases.
gen() {
  local name=$1
  shift
  local stamp="$* $generator"
  if [ -f "$data/$name.args" ] && [ "$(cat "$data/$name.args")" = "$stamp" ]; then return; fi
  echo "Generating $name: mkbases $*"
  rm -rf "${data:?}/$name" "$data/$name.args"
  "$mkbases" "$1" "$data/$name" "${@:2}" >/dev/null
  echo "$stamp" >"$data/$name.args"
}

# A check-only run over sound bases ends with 1 and a pack run with 0 (see the
# README's exit codes); any other code means the figures would measure
# something else, so the run stops here.
expect() {
  local want=$1
  shift
  set +e
  "$@" >"$results/last-run.txt" 2>&1
  local got=$?
  set -e
  if [ "$got" != "$want" ]; then
    echo "bench: '$*' ended with $got, expected $want; its output is in $results/last-run.txt" >&2
    exit 1
  fi
}
sqd_bytes() { cat "$1"/*.sqd | wc -c; }
mb_of() { echo $(( ($(sqd_bytes "$1") + 524288) / 1048576 )); }

# ---- big bases -------------------------------------------------------------------
# One base of each of $big_counts messages (short bodies, about 10% free
# frames and slack): the time and peak resident size of a check, a pack and
# a purge to a tenth (-M), each once with /usr/bin/time, each result checked
# by a check of the packed base. The bytes per message are the growth of the
# pack's peak from the smallest base to the largest, over the messages
# added.
#
# timed WANT KEY N COMMAND...: runs COMMAND once, which must end with the
# exit code WANT; adds its elapsed seconds and peak resident size to `row`.
timed() {
  local want=$1 key=$2 n=$3
  shift 3
  expect "$want" /usr/bin/time -f '%e %M' -o "$results/big-$key-$n.txt" "$@"
  # A command that ends with another code than 0 has a line of its own before the figures.
  row+=("$(tail -1 "$results/big-$key-$n.txt" | awk '{printf "%.2f s, %d KB", $1, $2}')")
}
big_bases() {
  local n first_n="" first_kb="" last_n="" last_kb=""
  printf '%-10s %8s  %-22s %-22s %-22s\n' messages MB "check (s, peak KB)" "pack" "purge to a tenth" \
    >"$results/big.txt"
  for n in $big_counts; do
    gen "big$n" big --count "$n" --free-percent 10 --seed 8
    local set=$data/big$n bigwork=$data/big-work kb
    row=()
    timed 1 check "$n" "$V" -t -q "$set/big.sqd"
    rm -rf "$bigwork" && cp -r --reflink=never "$set" "$bigwork" && sync
    timed 0 pack "$n" "$V" -q "$bigwork/big.sqd"
    kb=$(tail -1 "$results/big-pack-$n.txt" | awk '{print $2}')
    expect 1 "$V" -t -q "$bigwork/big.sqd"
    grep -q "] *$n - ok" "$results/last-run.txt" || { echo "bench: big$n did not pack to $n messages" >&2; exit 1; }
    rm -rf "$bigwork" && cp -r --reflink=never "$set" "$bigwork" && sync
    timed 0 purge "$n" "$V" -q -M$((n / 10)) "$bigwork/big.sqd"
    expect 1 "$V" -t -q "$bigwork/big.sqd"
    grep -q "] *$((n / 10)) - ok" "$results/last-run.txt" || { echo "bench: big$n did not purge to $((n / 10))" >&2; exit 1; }
    rm -rf "$bigwork"
    printf '%-10s %8s  %-22s %-22s %-22s\n' "$n" "$(mb_of "$set")" "${row[@]}" >>"$results/big.txt"
    if [ -z "$first_n" ]; then first_n=$n; first_kb=$kb; fi
    last_n=$n; last_kb=$kb
  done
  if [ "$last_n" != "$first_n" ]; then
    echo "pack's peak per message added: $(( (last_kb - first_kb) * 1024 / (last_n - first_n) )) bytes" \
      >>"$results/big.txt"
  fi
  echo
  echo "Big bases, measured $(date -u '+%Y-%m-%d %H:%M UTC') ($(nproc) cores, kernel $(uname -r)):"
  cat "$results/big.txt"
}
if [ "$big_only" = 1 ]; then
  big_bases
  exit 0
fi

if [ "$group_only" = 0 ]; then
gen check    large --total-mb "$set_mb" --bodies text --seed 1
gen random   large --total-mb "$set_mb" --bodies random --seed 1
gen pack     large --total-mb "$set_mb" --free-percent 20 --seed 2
gen chainf   large --total-mb 200 --bases 1 --frames "$chain_frames" --order file --seed 3
gen chains   large --total-mb 200 --bases 1 --frames "$chain_frames" --order shuffled --seed 3
gen many     many --count "$many_count" --size-kb 20 --seed 4
gen small    large --total-mb "$small_mb" --bodies text --seed 5
gen packsmall large --total-mb "$small_mb" --free-percent 20 --seed 6
fi
# Many small bases with free frames and slack, so that a pack rewrites every
# one of them; and one base of $chain_mb MB (as many frames as that takes)
# in either chain order.
gen group    many --count "$group_count" --size-kb 20 --free-percent 20 --seed 9
gen chainbf large --total-mb "$chain_mb" --bases 1 --order file --seed 10
gen chainbs large --total-mb "$chain_mb" --bases 1 --order shuffled --seed 10

# restore DIR: a fresh unpacked copy of the pack set in DIR.
work=$data/pack-work
dest=$data/pack-cp
restore="rm -rf $work $dest && cp -r --reflink=never $data/pack $work && mkdir $dest && sync"
restore_small="rm -rf $work && cp -r --reflink=never $data/packsmall $work && sync"

# restore_group: a fresh unpacked copy of the group set.
group_work=$data/group-work
restore_group="rm -rf $group_work && cp -r --reflink=never $data/group $group_work && sync"

if [ "$group_only" = 0 ]; then
  for set in check random chainf chains many small; do expect 1 "$V" -t -q "$data/$set"/*.sqd; done
  bash -c "$restore"
  expect 0 "$V" -q "$work"/*.sqd
fi
for set in chainbf chainbs; do expect 1 "$V" -t -q "$data/$set"/*.sqd; done
bash -c "$restore_group"
expect 0 "$V" -q "$group_work"/*.sqd

# ---- machine ---------------------------------------------------------------------
{
  echo "Velmora benchmark$([ "$quick" = 1 ] && echo " (--quick sizes)")  $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB RAM", $2/1048576}' /proc/meminfo), kernel $(uname -r)"
  mount_options=$(awk -v m="$(df --output=target "$data" | tail -1)" '$2 == m {print $4}' /proc/mounts | tail -1)
  case ",$mount_options," in *,discard,*) discard="mounted with discard" ;; *) discard="no discard" ;; esac
  echo "file system: $(df -T "$data" | awk 'NR==2 {print $2 " on " $1}'), $discard"
  if [ "$group_only" = 0 ]; then
    echo "sets: check $(mb_of "$data/check") MB in $(ls "$data/check"/*.sqd | wc -l) bases," \
         "pack $(mb_of "$data/pack") MB with ~20% free frames and slack," \
         "chain $(mb_of "$data/chains") MB / $chain_frames frames," \
         "many $many_count x $(( $(sqd_bytes "$data/many") / many_count / 1024 )) KB"
  fi
  echo "group set: $group_count bases x $(( $(sqd_bytes "$data/group") / group_count / 1024 )) KB" \
       "with ~20% free frames and slack ($(ls "$data/group" | wc -l) files);" \
       "chain base $(mb_of "$data/chainbs") MB"
} >"$results/machine.txt"

# ---- timings ---------------------------------------------------------------------
durable="python3 $root/tools/bench/durable_replace.py"
drop_cache="sync; echo 3 > /proc/sys/vm/drop_caches"
cold=0
if [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ]; then cold=1; fi

# calls KEY PREPARE COMMAND: runs COMMAND once under strace -c -f (after
# PREPARE) and notes the number of system calls it made, all its processes
# counted, and the three it made most.
calls() {
  local key=$1 prepare=$2 command=$3
  if [ -n "$prepare" ]; then bash -c "$prepare"; fi
  strace -c -f -o "$results/strace-$key.txt" bash -c "$command" >/dev/null 2>&1 || true
  python3 "$root/tools/bench/report.py" --strace "$results/strace-$key.txt" "$key" \
    >>"$results/calls.tsv"
}

# pair LABEL AIM RUNS WARMUP PREPARE OURS THEIRS: RUNS rounds of hyperfine, each
# running both commands, the first command alternating between rounds; then
# one run of each under strace for its system calls.
pair() {
  local label=$1 aim=$2 runs=$3 warmup=$4 prepare=$5 ours=$6 theirs=$7
  local key=${label%% *}
  key=${key%:}
  printf '%s\t%s\t%s\t%s\n' "$label" "$aim" "$key:velmora" "$key:baseline" >>"$results/cases.tsv"
  local r
  for ((r = 1; r <= rounds; r++)); do
    echo "  $label: round $r/$rounds"
    local args=(--style none -i --warmup "$warmup" --runs "$runs"
                --export-json "$results/$key-$r.json")
    if [ -n "$prepare" ]; then args+=(--prepare "$prepare"); fi
    if (( r % 2 == 1 )); then
      hyperfine "${args[@]}" -n "$key:velmora" "$ours" -n "$key:baseline" "$theirs" \
        >/dev/null 2>>"$results/hyperfine.log"
    else
      hyperfine "${args[@]}" -n "$key:baseline" "$theirs" -n "$key:velmora" "$ours" \
        >/dev/null 2>>"$results/hyperfine.log"
    fi
  done
  calls "$key:velmora" "$prepare" "$ours"
  calls "$key:baseline" "$prepare" "$theirs"
}

echo "Timing ..."
if [ "$group_only" = 0 ]; then
# A check reads both files of every base, the data file and the index, so
# cat reads both too.
pair "check-only: velmora -t -q vs cat" 0.95 "$check_runs" 2 "" \
  "$V -t -q $data/check/*.sqd" "cat $data/check/* >/dev/null"
if [ "$cold" = 1 ]; then
  pair "cold: check-only vs cat, page cache dropped" 1.0 "$check_runs" 0 "$drop_cache" \
    "$V -t -q $data/check/*.sqd" "cat $data/check/* >/dev/null"
else
  printf 'cold: check-only vs cat, page cache dropped: skipped, dropping the page cache needs root\n' \
    >>"$results/notes.txt"
fi
pair "pack: velmora -q vs durable copy of each file" 1.0 "$pack_runs" 1 "$restore" \
  "$V -q $work/*.sqd" "$durable $work/*"
# Not an aim, a reading aid: cp + sync writes the same bytes but is not
# crash-safe (no file is ever flushed on its own, nothing is renamed).
pair "cp: velmora -q vs cp + sync (not crash-safe)" - "$pack_runs" 1 "$restore" \
  "$V -q $work/*.sqd" "cp --reflink=never $work/* $dest/ && sync"
pair "chain: shuffled vs file order, check-only" 1.05 "$check_runs" 2 "" \
  "$V -t -q $data/chains/*.sqd" "$V -t -q $data/chainf/*.sqd"
pair "many: $many_count bases x 20 KB, vs cat" 1.0 "$check_runs" 2 "" \
  "$V -t -q $data/many/*.sqd" "cat $data/many/* >/dev/null"
pair "signatures: random vs text bodies, check" 1.15 "$check_runs" 2 "" \
  "$V -t -q $data/random/*.sqd" "$V -t -q $data/check/*.sqd"
fi

# A pack of many changed small bases against the least a crash-safe
# replacement of all their files costs when it is done as one group
# (tools/bench/group_replace.py: every file copied beside itself, one
# syncfs, every copy renamed over its file, one flush of the directory).
# Both free the old files' blocks. On the disk, then on a tmpfs, where a
# flush costs nothing and the ratio is the work besides the flushes.
# The interpreter itself, not a wrapper that looks for it (a pyenv shim costs
# about 0.1 s a start), without site modules: the yardstick is the copies,
# the flushes and the renames, not the start of Python.
python=$(python3 -c 'import sys; print(sys.executable)')
group="$python -S $root/tools/bench/group_replace.py"
pair "group: $group_count changed bases x 20 KB, pack vs one group replacement" 1.3 \
  "$pack_runs" 1 "$restore_group" "$V -q $group_work/*.sqd" "$group $group_work/*"

# A tmpfs: one mounted under build/bench when running as root, else
# /dev/shm if it is one.
tmpfs=""
tmpfs_mounted=0
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$build/tmpfs"
  if mountpoint -q "$build/tmpfs" || mount -t tmpfs -o size=1g,mode=0755 tmpfs "$build/tmpfs" 2>/dev/null; then
    tmpfs=$build/tmpfs/bench
    tmpfs_mounted=1
    tmpfs_where="mounted under build/bench"
  fi
fi
if [ -z "$tmpfs" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  tmpfs=/dev/shm/velmora-bench-$$
  tmpfs_where="/dev/shm"
fi
if [ -n "$tmpfs" ]; then
  cleanup_tmpfs() {
    rm -rf "$tmpfs"
    if [ "$tmpfs_mounted" = 1 ]; then umount "$build/tmpfs" 2>/dev/null || true; fi
  }
  trap cleanup_tmpfs EXIT
  rm -rf "$tmpfs" && mkdir -p "$tmpfs"
  cp -r --reflink=never "$data/group" "$tmpfs/group"
  tmpfs_work=$tmpfs/group-work
  restore_tmpfs="rm -rf $tmpfs_work && cp -r $tmpfs/group $tmpfs_work"
  bash -c "$restore_tmpfs"
  expect 0 "$V" -q "$tmpfs_work"/*.sqd
  pair "group-tmpfs: the same on a tmpfs ($tmpfs_where)" 1.3 \
    "$pack_runs" 1 "$restore_tmpfs" "$V -q $tmpfs_work/*.sqd" "$group $tmpfs_work/*"
  cleanup_tmpfs
  trap - EXIT
else
  printf 'group-tmpfs: skipped, no tmpfs (not root, and /dev/shm is not a writable tmpfs)\n' \
    >>"$results/notes.txt"
fi

pair "chainbig: $(mb_of "$data/chainbs") MB base, shuffled vs file order, check" 1.05 \
  "$check_runs" 2 "" "$V -t -q $data/chainbs/*.sqd" "$V -t -q $data/chainbf/*.sqd"
# Not an aim, a reading aid: the same bytes of two files may take the kernel
# different times to copy out of the page cache (where their pages lie);
# cat of the two shows how much of the ratio above is that.
pair "chainbig-cat: cat of the same two bases (reading aid)" - \
  "$check_runs" 2 "" "cat $data/chainbs/* >/dev/null" "cat $data/chainbf/* >/dev/null"
# And a figure free of that noise: the instructions of each check (callgrind).
for set in chainbs chainbf; do
  valgrind --tool=callgrind --callgrind-out-file="$results/callgrind-$set.out" \
    "$V" -t -q "$data/$set"/*.sqd >/dev/null 2>"$results/callgrind-$set.log" || true
done
awk -v s="$(awk '/^(summary|totals):/ {print $2; exit}' "$results/callgrind-chainbs.out")" \
    -v f="$(awk '/^(summary|totals):/ {print $2; exit}' "$results/callgrind-chainbf.out")" \
  'BEGIN { if (f > 0) printf "chainbig: instructions (callgrind), shuffled %d, file order %d, ratio %.3f\n", s, f, s / f }' \
  >>"$results/notes.txt"
rm -rf "$group_work"

if [ "$group_only" = 1 ]; then
  echo
  python3 "$root/tools/bench/report.py" "$results" | tee "$results/table.txt"
  exit 0
fi

# ---- memory ----------------------------------------------------------------------
echo "Measuring peak memory ..."
# peak LABEL COMMAND...: the run's "Maximum resident set size" from /usr/bin/time -v.
peak() {
  local label=$1
  shift
  /usr/bin/time -v -o "$results/time.txt" "$@" >/dev/null 2>&1 || true
  printf '%s\t%s\n' "$label" \
    "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$results/time.txt")" >>"$results/memory.tsv"
}
peak "check-only, $(mb_of "$data/check") MB" "$V" -t -q "$data/check"/*.sqd
bash -c "$restore"
peak "pack, $(mb_of "$data/pack") MB" "$V" -q "$work"/*.sqd
peak "chain, file order" "$V" -t -q "$data/chainf"/*.sqd
peak "chain, shuffled" "$V" -t -q "$data/chains"/*.sqd
peak "many bases" "$V" -t -q "$data/many"/*.sqd
peak "random bodies" "$V" -t -q "$data/random"/*.sqd

# ---- instructions ----------------------------------------------------------------
echo "Counting instructions with callgrind ..."
# instructions OUT: the total instruction count callgrind wrote in OUT.
instructions() { awk '/^(summary|totals):/ {print $2; exit}' "$1"; }
# The cost of starting up (dynamic linking, banner, a name that matches
# nothing) is taken off, so the figure is the cost of the bytes alone.
valgrind --tool=callgrind --callgrind-out-file="$results/callgrind-start.out" \
  "$V" -t -q "$data/no-such-base.sqd" >/dev/null 2>"$results/callgrind-start.log" || true
printf '%s\t%s\n' "start-up (name that matches nothing)" \
  "$(instructions "$results/callgrind-start.out")" >"$results/instr-start.tsv"
valgrind --tool=callgrind --callgrind-out-file="$results/callgrind-check.out" \
  "$V" -t -q "$data/small"/*.sqd >/dev/null 2>"$results/callgrind-check.log" || true
printf '%s\t%s\t%s\n' "check-only, per MB of data file read" \
  "$(instructions "$results/callgrind-check.out")" "$(sqd_bytes "$data/small")" >>"$results/instr.tsv"
bash -c "$restore_small"
valgrind --tool=callgrind --callgrind-out-file="$results/callgrind-pack.out" \
  "$V" -q "$work"/*.sqd >/dev/null 2>"$results/callgrind-pack.log" || true
printf '%s\t%s\t%s\n' "pack, per MB of data file read" \
  "$(instructions "$results/callgrind-pack.out")" "$(sqd_bytes "$data/packsmall")" >>"$results/instr.tsv"

rm -rf "$work" "$dest"

echo
python3 "$root/tools/bench/report.py" "$results" | tee "$results/table.txt"
echo "Measuring big bases ..."
big_bases

# ---- profile ---------------------------------------------------------------------
if [ "$profile" = 1 ]; then
  for what in check pack; do
    echo
    echo "== callgrind hotspots, $what (self cost, top functions) =="
    { callgrind_annotate "$results/callgrind-$what.out" 2>/dev/null || true; } | sed -n '/^Ir/,$p' | sed -n 1,25p
  done
  for key in check-only many pack; do
    echo
    echo "== system calls by kind, $key case, velmora (strace -c -f) =="
    head -15 "$results/strace-$key:velmora.txt"
  done
fi
