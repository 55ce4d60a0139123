#!/usr/bin/env bash
# Installs what building and testing Velmora needs, from Debian packages,
# when it is missing: the build tools, GoogleTest, strace (the tests kill
# the real binary at each of its system calls through it), and any further
# packages named on the command line. Safe to run again. It needs root (or
# sudo) only when something is missing; otherwise it changes nothing.
#
#   scripts/setup.sh                  the build and test tools
#   scripts/setup.sh --tests          and everything scripts/test.sh needs
#   scripts/setup.sh mandoc dpkg-dev  and these too
set -euo pipefail

# What scripts/test.sh needs beyond the build tools: the package check
# (scripts/check-package.sh), systemd-analyze to verify the units and
# logrotate to run the rotation example (the end-to-end tests and the
# package check), and the sanitizer and fuzzing builds (scripts/sanitize.sh,
# scripts/fuzz.sh).
test_packages=(mandoc dpkg-dev file gzip man-db lintian systemd logrotate libclang-rt-14-dev)

packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev strace)
for arg in "$@"; do
  if [ "$arg" = --tests ]; then packages+=("${test_packages[@]}"); else packages+=("$arg"); fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null; then
  sudo="sudo"
else
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root (apt-get install ${missing[*]}), then run this again" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
