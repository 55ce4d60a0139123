#!/usr/bin/env bash
# Checks that Velmora ships, and touches nothing outside build/package: lints
# the manual page, makes a Release build in build/package, installs it into
# a scratch prefix, builds the Debian package, checks its contents and
# control fields, runs lintian on it, unpacks it into a scratch folder, runs
# the unpacked velmora on a sample set of bases, reads the unpacked manual
# page and verifies the unpacked systemd units.
#
# Only where CI is set, and as root, it also installs the package with
# apt-get, runs the installed velmora and removes the package again; never
# when a velmora is already installed on this machine (a package, a file in
# /usr/bin, or any velmora on PATH outside the build folder), which the
# install would replace. Safe to run again; reads no standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/package
work=$root/$build/check

say() { printf '\n== %s\n' "$*"; }
fail() {
  printf 'check-package: FAILED: %s\n' "$*" >&2
  printf 'check-package: what it worked on is kept in %s\n' "$work" >&2
  exit 1
}

# ---- prerequisites -----------------------------------------------------------
scripts/setup.sh mandoc dpkg-dev file gzip man-db lintian systemd

# Everything the checks write goes to the scratch folder, temporary files of
# the tools they call (lintian unpacks the package) included.
rm -rf "$work"
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
export DEBIAN_FRONTEND=noninteractive

installed_by_us=0
cleanup() {
  if [ "$installed_by_us" = 1 ] && dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'ok installed'; then
    echo "check-package: removing the package after a failure" >&2
    apt-get remove -y -qq velmora </dev/null >/dev/null || true
  fi
}
trap cleanup EXIT
# bash runs the EXIT trap on exit, not on a signal: a signal exits.
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM

# ---- the manual page ---------------------------------------------------------
say "mandoc -Tlint man/velmora.1"
lint=$(mandoc -Tlint man/velmora.1 2>&1) || fail "mandoc -Tlint: $lint"
[ -z "$lint" ] || fail "mandoc -Tlint reports:"$'\n'"$lint"
lint=$(groff -man -Tutf8 -ww -z man/velmora.1 2>&1) || true
[ -z "$lint" ] || fail "groff reports on man/velmora.1:"$'\n'"$lint"
# Read from the source (man -l man/velmora.1) the page shows no placeholder
# that only the build fills in.
placeholders=$(grep -nE '@[A-Za-z_]+@' man/velmora.1 || true)
[ -z "$placeholders" ] || fail "man/velmora.1 shows placeholders when read as it stands:"$'\n'"$placeholders"
echo "clean"

# ---- a Release build ---------------------------------------------------------
say "Release build in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
echo "version $version, architecture $arch"
newest=$(sed -n '1s/^velmora (\([^)]*\)) .*/\1/p' packaging/changelog)
[ "$newest" = "$version" ] \
  || fail "the newest entry of packaging/changelog is for '$newest', the project's version is $version"

# ---- cmake --install into a scratch prefix -----------------------------------
say "cmake --install into a scratch prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/velmora" ] || fail "no bin/velmora under the prefix"
file "$prefix/bin/velmora" | grep -q 'ELF .*executable' || fail "bin/velmora is not an executable"
page=$prefix/share/man/man1/velmora.1.gz
[ -f "$page" ] || fail "no share/man/man1/velmora.1.gz under the prefix"
# The installed page carries the version and still lints clean.
lint=$(mandoc -Tlint "$page" 2>&1) || fail "installed page: $lint"
[ -z "$lint" ] || fail "mandoc -Tlint on the installed page:"$'\n'"$lint"
grep -q "Velmora $version" <<<"$(mandoc -Tascii "$page")" || fail "the installed page lacks the version $version"
gzip -dc "$page" | grep -qF "\"velmora $version\"" || fail "the installed page does not say that --version prints 'velmora $version'"
for doc in README.md changelog.gz copyright docs/reliability.md docs/benchmarks.md docs/fidoconfig.md docs/on-linux.md examples/crontab examples/logrotate; do
  [ -f "$prefix/share/doc/velmora/$doc" ] || fail "no share/doc/velmora/$doc under the prefix"
done
[ -x "$prefix/share/doc/velmora/examples/velmora-nightly" ] \
  || fail "no executable share/doc/velmora/examples/velmora-nightly under the prefix"
for unit in velmora@.service velmora@.timer; do
  [ -f "$prefix/lib/systemd/system/$unit" ] || fail "no lib/systemd/system/$unit under the prefix"
done
find "$prefix" -type f | sed "s|^$prefix/|  |" | sort

# ---- the Debian package ------------------------------------------------------
say "cpack (DEB)"
rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$build/velmora_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $deb: $(ls "$build"/*.deb 2>/dev/null)"
echo "$deb"

say "dpkg-deb -c $deb"
dpkg-deb -c "$deb"
# Every entry with its mode and owner: nothing more, nothing less.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $NF}')
expected_listing="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/velmora
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/velmora/
-rw-r--r-- root/root ./usr/share/doc/velmora/README.md
-rw-r--r-- root/root ./usr/share/doc/velmora/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/velmora/copyright
drwxr-xr-x root/root ./usr/share/doc/velmora/docs/
-rw-r--r-- root/root ./usr/share/doc/velmora/docs/benchmarks.md
-rw-r--r-- root/root ./usr/share/doc/velmora/docs/fidoconfig.md
-rw-r--r-- root/root ./usr/share/doc/velmora/docs/on-linux.md
-rw-r--r-- root/root ./usr/share/doc/velmora/docs/reliability.md
drwxr-xr-x root/root ./usr/share/doc/velmora/examples/
-rw-r--r-- root/root ./usr/share/doc/velmora/examples/crontab
-rw-r--r-- root/root ./usr/share/doc/velmora/examples/logrotate
-rwxr-xr-x root/root ./usr/share/doc/velmora/examples/velmora-nightly
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/velmora@.service
-rw-r--r-- root/root ./usr/lib/systemd/system/velmora@.timer
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/velmora.1.gz"
[ "$(sort <<<"$listing")" = "$(sort <<<"$expected_listing")" ] \
  || fail "the package's entries differ from the expected ones:"$'\n'"$(diff <(sort <<<"$expected_listing") <(sort <<<"$listing"))"

say "control fields"
for field in Package Version Architecture Section Priority Maintainer Depends; do
  printf '%s: %s\n' "$field" "$(dpkg-deb -f "$deb" "$field")"
done
[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "package architecture"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "package section"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the Depends line was not computed from the binary"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

say "lintian $deb"
# Errors and warnings fail the check; the informational tags are shown.
lintian --fail-on error,warning --display-info "$deb" \
  || fail "lintian reports errors or warnings on $deb"
echo "no errors, no warnings"

# ---- the unpacked package ----------------------------------------------------
say "dpkg-deb -x into a scratch folder"
unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
velmora=$unpacked/usr/bin/velmora
file "$velmora" | grep -q 'ELF .*executable' || fail "usr/bin/velmora is not an executable"
shown=$("$velmora" --version </dev/null) || fail "velmora --version ended with $?"
[ "$shown" = "velmora $version" ] || fail "velmora --version printed '$shown', not 'velmora $version'"
echo "velmora --version: $shown"

banner="Velmora for OS/2 -- Fast Squish Message Base Pack Utility -- Version 1.7
Checks and packs Squish message bases; Linux edition $version
"
help=$("$velmora" --help </dev/null) || fail "velmora --help ended with $?"
[ "${help:0:${#banner}}" != "$banner" ] || fail "velmora --help begins with the banner"
grep -q '^Usage: velmora ' <<<"$help" || fail "velmora --help shows no usage lines"
grep -q '^Exit status:' <<<"$help" || fail "velmora --help shows no exit statuses"
echo "velmora --help: usage lines, keys and exit statuses, no banner"
code=0
usage=$("$velmora" </dev/null) || code=$?
[ "$code" = 3 ] || fail "velmora without a name ended with $code, not 3"
[ "${usage:0:${#banner}}" = "$banner" ] || fail "velmora without a name does not begin with the banner"
grep -q '^Usage:'$'\t''VELMORA {key}' <<<"$usage" || fail "velmora without a name shows no usage text"
echo "velmora without a name: banner and usage text"

# check_output WHAT EXPECTED-FILE ACTUAL-FILE: the whole output, byte for byte.
check_output() {
  cmp -s "$2" "$3" || fail "$1 printed something else; expected, then printed:"$'\n'"$(diff <(tr '\b' '~' <"$2") <(tr '\b' '~' <"$3"))"
}

# run_sample_set VELMORA DIR: runs VELMORA on a fresh sample set in DIR: a
# check, a pack with a damaged-base log, and a check of the packed set,
# each compared whole with what it must print.
run_sample_set() {
  local v=$1 dir=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  "$build/mkbases" sample "$dir/pristine" >/dev/null
  cp -r "$dir/pristine" "$dir/bases"
  local head="$banner"$'\n\n\n'
  local code

  {
    printf '%s' "$head"
    printf '%s\n' '[badhdr      ] bad header' \
      '[badprev     ] base damaged, use SQFIX' \
      '[count       ]    30 - must be 29, use SQFIX' \
      '[freeslack   ]    60 - ok   ' \
      '[lost        ] lost frames, use SQFIX' \
      '[maxmsg      ]   120 - ok   ' \
      '[oddhdr      ]    64 - ok   ' \
      '[overlap     ] overlapped frames, use SQFIX' \
      '[sound       ]    40 - ok   ' \
      '' \
      '5 broken bases'
  } >"$dir/check.expected"
  code=0
  (cd "$dir/bases" && "$v" -t -q ./*.sqd </dev/null >"$dir/check.out" 2>&1) || code=$?
  [ "$code" = 2 ] || fail "velmora -t on the sample set ended with $code, not 2"
  check_output "velmora -t on the sample set" "$dir/check.expected" "$dir/check.out"
  diff -r "$dir/pristine" "$dir/bases" >/dev/null || fail "velmora -t changed a file"
  echo "velmora -t: 4 sound and 5 damaged bases, nothing written"

  # A packed base's line puts a backspace before the ">".
  {
    printf '%s' "$head"
    printf '%s\n' '[badhdr      ] bad header' \
      '[badprev     ] base damaged, use SQFIX' \
      '[count       ]    30 - must be 29, use SQFIX' \
      "[freeslack   ]    60 - "$'\b'">    60: SQD done - SQI done:  106K ->   85K (80%)" \
      '[lost        ] lost frames, use SQFIX' \
      "[maxmsg      ]   120 - "$'\b'">    50: SQD done - SQI done:  160K ->   70K (43%)" \
      '[oddhdr      ]    64 - ok   ' \
      '[overlap     ] overlapped frames, use SQFIX' \
      '[sound       ]    40 - ok   ' \
      '' \
      '2 bases packed, 111K disposed (41%)' \
      '5 broken bases'
  } >"$dir/pack.expected"
  code=0
  (cd "$dir/bases" && "$v" -q "-b$dir/damaged.log" ./*.sqd </dev/null >"$dir/pack.out" 2>&1) || code=$?
  [ "$code" = 2 ] || fail "a pack of the sample set ended with $code, not 2"
  check_output "a pack of the sample set" "$dir/pack.expected" "$dir/pack.out"
  printf './%s.sqd\n' badhdr badprev count lost overlap >"$dir/damaged.expected"
  cmp -s "$dir/damaged.expected" "$dir/damaged.log" \
    || fail "the damaged-base log does not hold the five damaged bases' paths, each ended by a line feed"
  local stem
  for stem in badhdr badprev count lost overlap sound oddhdr; do
    if ! cmp -s "$dir/pristine/$stem.sqd" "$dir/bases/$stem.sqd" ||
       ! cmp -s "$dir/pristine/$stem.sqi" "$dir/bases/$stem.sqi"; then
      fail "$stem was changed, though it was not packed"
    fi
  done
  for stem in freeslack maxmsg; do
    [ "$(stat -c %s "$dir/bases/$stem.sqd")" -lt "$(stat -c %s "$dir/pristine/$stem.sqd")" ] \
      || fail "$stem.sqd did not get smaller"
  done
  [ "$(find "$dir/bases" -type f | wc -l)" = 18 ] \
    || fail "the pack left other files than the 18 of the bases: $(ls "$dir/bases")"
  echo "velmora -q -b: 2 bases packed, the 5 damaged ones logged and left as they were"

  sed -e 's/^\[maxmsg      \]   120 - ok   $/[maxmsg      ]    50 - ok   /' "$dir/check.expected" >"$dir/recheck.expected"
  code=0
  (cd "$dir/bases" && "$v" -t -q ./*.sqd </dev/null >"$dir/recheck.out" 2>&1) || code=$?
  [ "$code" = 2 ] || fail "velmora -t on the packed sample set ended with $code, not 2"
  check_output "velmora -t on the packed sample set" "$dir/recheck.expected" "$dir/recheck.out"
  echo "velmora -t after the pack: the packed bases check sound"
}

say "the unpacked velmora on a sample set of bases"
run_sample_set "$velmora" "$work/run-unpacked"

say "the unpacked manual page"
page=$unpacked/usr/share/man/man1/velmora.1.gz
gzip -t "$page" || fail "the manual page is not a sound gzip file"
lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint on the unpacked page: $lint"
[ -z "$lint" ] || fail "mandoc -Tlint on the unpacked page:"$'\n'"$lint"
shown=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b) || fail "man -l cannot show the unpacked page"
grep -q 'velmora - check and pack Squish message bases' <<<"$shown" || fail "man -l shows no NAME line"
grep -q "Print \"velmora $version\" alone" <<<"$shown" || fail "man -l shows no --version entry with $version"
echo "man -l $page: NAME line, --version with $version"

# verify_units DIR VELMORA: systemd-analyze verify on the service and the
# timer in DIR, instantiated for the user fido, with ExecStart naming
# VELMORA (the check wants the program to exist); any word from it fails.
verify_units() {
  local dir=$1 v=$2 scratch=$work/units unit
  rm -rf "$scratch"
  mkdir -p "$scratch"
  for unit in velmora@.service velmora@.timer; do
    [ -f "$dir/$unit" ] || fail "no $unit in $dir"
    sed "s|^ExecStart=/usr/bin/velmora |ExecStart=$v |" "$dir/$unit" >"$scratch/$unit"
  done
  lint=$(systemd-analyze verify --man=no "$scratch/velmora@fido.service" "$scratch/velmora@fido.timer" 2>&1) \
    || fail "systemd-analyze verify: $lint"
  [ -z "$lint" ] || fail "systemd-analyze verify reports on the units of $dir:"$'\n'"$lint"
}

say "the unpacked systemd units"
verify_units "$unpacked/usr/lib/systemd/system" "$velmora"
grep -q '^ExecStart=/usr/bin/velmora ' "$unpacked/usr/lib/systemd/system/velmora@.service" \
  || fail "the unpacked service does not run /usr/bin/velmora"
echo "systemd-analyze verify velmora@fido.service velmora@fido.timer: clean"

# ---- install the package, where CI is set ------------------------------------
# Installing changes the machine: it needs root, and it would replace a
# velmora that a sysop installed (and its removal would take away their
# nightly job). So it runs only in CI, on a throwaway machine, and only when
# no velmora is installed here already.
other=""
if status=$(dpkg-query -W -f='${Status} ${Version}' velmora 2>/dev/null) && grep -q 'ok installed' <<<"$status"; then
  other="the package velmora ${status##* }"
else
  for path in /usr/bin/velmora /usr/share/man/man1/velmora.1.gz; do
    if [ -e "$path" ]; then other=$path; break; fi
  done
  if [ -z "$other" ] && found=$(command -v velmora); then
    case "$(realpath "$found")" in
      "$root"/build/*) ;;
      *) other="$found on PATH" ;;
    esac
  fi
fi
if [ -z "${CI:-}" ]; then
  say "apt-get install: left out (it changes the machine; only where CI is set)"
elif [ "$(id -u)" -ne 0 ]; then
  say "apt-get install: left out (CI is set, but this is not root)"
elif [ -n "$other" ]; then
  say "apt-get install: left out (a velmora is installed here already: $other)"
else
  say "apt-get install ./$deb"
  installed_by_us=1
  apt-get install -y -qq "./$deb" </dev/null >/dev/null
  dpkg-query -W -f='${Status} ${Version}\n' velmora | grep -q "install ok installed $version" \
    || fail "the package is not installed"
  dpkg -S /usr/bin/velmora | grep -q '^velmora:' || fail "/usr/bin/velmora is not the package's"

  say "the installed /usr/bin/velmora on a sample set of bases"
  run_sample_set /usr/bin/velmora "$work/run-installed"

  say "the installed systemd units"
  verify_units /usr/lib/systemd/system /usr/bin/velmora
  # Installed, enabled by no one: the timer names the bases' owner.
  if ls /etc/systemd/system/*.wants/velmora@* >/dev/null 2>&1; then
    fail "the install enabled a velmora unit"
  fi
  echo "verified, not enabled"

  say "man -w velmora"
  if page=$(man -w velmora 2>/dev/null); then
    echo "$page"
    [ "$page" = /usr/share/man/man1/velmora.1.gz ] || fail "man -w velmora found $page"
    shown=$(MANWIDTH=80 man velmora 2>/dev/null | col -b)
    grep -q 'velmora - check and pack Squish message bases' <<<"$shown" \
      || fail "man velmora does not show the NAME line"
  elif grep -qsE 'path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    # Minimal images tell dpkg to leave manual pages out; the listing above
    # has shown that the package holds it.
    echo "dpkg leaves out manual pages on this machine (path-exclude); the package holds it"
  else
    fail "man -w velmora finds no page"
  fi

  say "apt-get remove velmora"
  apt-get remove -y -qq velmora </dev/null >/dev/null
  installed_by_us=0
  [ ! -e /usr/bin/velmora ] || fail "/usr/bin/velmora is still there after the removal"
  [ ! -e /usr/share/man/man1/velmora.1.gz ] || fail "the manual page is still there after the removal"
  [ ! -e /usr/lib/systemd/system/velmora@.service ] || fail "the service is still there after the removal"
  if dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'ok installed'; then
    fail "the package is still installed"
  fi
  echo "removed"
fi

rm -rf "$work"
say "check-package: all checks passed ($deb)"
