#!/usr/bin/env bash
# Checks that Velmora ships: lints the manual page, builds a Release build in
# build/package, installs it into a temporary prefix, builds the Debian
# package, checks its contents, installs it with apt-get, runs the installed
# velmora on real bases, reads its manual page, and removes the package again.
#
# It installs and removes the package velmora on this machine, so it needs
# root (or sudo). Safe to run again; meant for CI on Debian 12 (no stdin).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/package

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'check-package: FAILED: %s\n' "$*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# ---- prerequisites -----------------------------------------------------------
scripts/setup.sh mandoc dpkg-dev file gzip man-db

work=$(mktemp -d /tmp/velmora-package.XXXXXX)
installed_by_us=0
cleanup() {
  if [ "$installed_by_us" = 1 ] && dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'ok installed'; then
    echo "check-package: removing the package after a failure" >&2
    $sudo apt-get remove -y -qq velmora </dev/null >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the manual page ---------------------------------------------------------
say "mandoc -Tlint man/velmora.1"
lint=$(mandoc -Tlint man/velmora.1 2>&1) || fail "mandoc -Tlint: $lint"
[ -z "$lint" ] || fail "mandoc -Tlint reports:"$'\n'"$lint"
lint=$(groff -man -Tutf8 -ww -z man/velmora.1 2>&1) || true
[ -z "$lint" ] || fail "groff reports on man/velmora.1:"$'\n'"$lint"
echo "clean"

# ---- a Release build ---------------------------------------------------------
say "Release build in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
echo "version $version, architecture $arch"

# ---- cmake --install into a temporary prefix ---------------------------------
say "cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/velmora" ] || fail "no bin/velmora under the prefix"
file "$prefix/bin/velmora" | grep -q 'ELF .*executable' || fail "bin/velmora is not an executable"
pages=("$prefix"/share/man/man1/velmora.1*)
[ -f "${pages[0]}" ] || fail "no share/man/man1/velmora.1* under the prefix"
# The installed page carries the version and still lints clean.
lint=$(mandoc -Tlint "${pages[0]}" 2>&1) || fail "installed page: $lint"
[ -z "$lint" ] || fail "mandoc -Tlint on the installed page:"$'\n'"$lint"
shown=$(mandoc -Tascii "${pages[0]}")
grep -q "Velmora $version" <<<"$shown" || fail "the installed page lacks the version $version"
find "$prefix" -type f | sed "s|^$prefix/|  |" | sort

# ---- the Debian package ------------------------------------------------------
say "cpack (DEB)"
rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$build/velmora_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $deb: $(ls "$build"/*.deb 2>/dev/null)"
echo "$deb"

say "dpkg-deb -c $deb"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
files=$(dpkg-deb -c "$deb" | awk '{print $NF}')
grep -qx './usr/bin/velmora' <<<"$files" || fail "the package lacks usr/bin/velmora"
grep -qE '^\./usr/share/man/man1/velmora\.1(\.gz)?$' <<<"$files" || fail "the package lacks the manual page"
bad=$(grep -vE '^\./usr/(bin|share)(/|$)|^\./usr/$' <<<"$files" || true)
[ -z "$bad" ] || fail "the package holds files outside usr/bin and usr/share:"$'\n'"$bad"

say "control fields"
for field in Package Version Architecture Section Maintainer Depends; do
  printf '%s: %s\n' "$field" "$(dpkg-deb -f "$deb" "$field")"
done
[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the Depends line was not computed from the binary"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

# ---- install the package -----------------------------------------------------
say "apt-get install ./$deb"
installed_by_us=1
$sudo apt-get install -y -qq "./$deb" </dev/null >/dev/null
dpkg-query -W -f='${Status} ${Version}\n' velmora | grep -q "install ok installed $version" \
  || fail "the package is not installed"
dpkg -S /usr/bin/velmora | grep -q '^velmora:' || fail "/usr/bin/velmora is not the package's"

# ---- run the installed binary on real bases ----------------------------------
say "the installed /usr/bin/velmora on sample bases"
bases=$work/bases
mkdir -p "$bases"
for stem in echo quoted; do
  cp tests/fixtures/message-api/$stem.sqd tests/fixtures/message-api/$stem.sqi "$bases/"
done
chmod u+w "$bases"/*
banner='Velmora for OS/2 -- Fast Squish Message Base Pack Utility -- Version 1.7'

# A check: the sound base reports its 230 messages, and nothing is written.
set +e
out=$(cd "$work" && /usr/bin/velmora -t -q "$bases/echo" </dev/null 2>&1)
code=$?
set -e
printf '%s\n' "$out"
[ "$code" = 1 ] || fail "velmora -t on a sound base ended with $code, not 1"
[ "$(head -n 1 <<<"$out")" = "$banner" ] || fail "the banner's first line is wrong"
grep -qxF '[echo        ]   230 - ok   ' <<<"$out" || fail "velmora -t did not report 230 messages ok"
cmp -s "$bases/echo.sqd" tests/fixtures/message-api/echo.sqd || fail "velmora -t changed echo.sqd"
cmp -s "$bases/echo.sqi" tests/fixtures/message-api/echo.sqi || fail "velmora -t changed echo.sqi"

# A pack with the damaged-base log: the sound base is packed, the damaged one
# is logged (its path as on disk, CR LF) and left exactly as it was.
set +e
out=$(cd "$work" && /usr/bin/velmora -q "-b$work/damaged.log" "$bases"/*.sqd </dev/null 2>&1)
code=$?
set -e
printf '%s\n' "$out" | tr '\b' '~'
[ "$code" = 2 ] || fail "a pack over a sound and a damaged base ended with $code, not 2"
grep -qF '[echo        ]   230 - '$'\b''>   230: SQD done - SQI done:' <<<"$out" || fail "echo was not packed"
grep -qxF '[quoted      ] overlapped frames, use SQFIX' <<<"$out" || fail "quoted was not reported damaged"
grep -qxF '1 base packed, 176K disposed (24%)' <<<"$out" || fail "the summary's packed line is wrong"
grep -qxF '1 broken base' <<<"$out" || fail "the summary's broken line is wrong"
[ "$(od -An -c "$work/damaged.log" | tr -s ' ')" = "$(printf '%s\r\n' "$bases/quoted.sqd" | od -An -c | tr -s ' ')" ] \
  || fail "the damaged-base log does not hold exactly $bases/quoted.sqd and CR LF"
cmp -s "$bases/quoted.sqd" tests/fixtures/message-api/quoted.sqd || fail "the damaged base was changed"
[ "$(stat -c %s "$bases/echo.sqd")" -lt "$(stat -c %s tests/fixtures/message-api/echo.sqd)" ] \
  || fail "echo.sqd did not get smaller"
[ -z "$(find "$bases" -iname '*.dqs')" ] || fail "a temporary .DqS file was left behind"
ls "$bases" | sort | tr '\n' ' '; echo

# The packed base checks sound with the same 230 messages.
set +e
out=$(/usr/bin/velmora -t -q "$bases/echo.sqd" </dev/null 2>&1)
code=$?
set -e
[ "$code" = 1 ] && grep -qxF '[echo        ]   230 - ok   ' <<<"$out" \
  || fail "the packed base does not check sound: $out"
echo "packed base checks sound"

# ---- the installed manual page -----------------------------------------------
say "man -w velmora"
if page=$(man -w velmora 2>/dev/null); then
  echo "$page"
  [ "$page" = /usr/share/man/man1/velmora.1.gz ] || [ "$page" = /usr/share/man/man1/velmora.1 ] \
    || fail "man -w velmora found $page"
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

# ---- remove the package ------------------------------------------------------
say "apt-get remove velmora"
$sudo apt-get remove -y -qq velmora </dev/null >/dev/null
installed_by_us=0
[ ! -e /usr/bin/velmora ] || fail "/usr/bin/velmora is still there after the removal"
[ ! -e /usr/share/man/man1/velmora.1.gz ] || fail "the manual page is still there after the removal"
if dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'ok installed'; then
  fail "the package is still installed"
fi
echo "removed"

say "check-package: all checks passed ($deb)"
