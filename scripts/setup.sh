#!/usr/bin/env bash
# Installs what building and testing Velmora needs, from Debian packages,
# when it is missing: the build tools, GoogleTest, strace (the tests kill
# the real binary at each of its system calls through it), and any further
# packages named on the command line. Safe to run again.
#
#   scripts/setup.sh                 the build and test tools
#   scripts/setup.sh mandoc dpkg-dev and these too
set -euo pipefail

packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev strace "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
fi
