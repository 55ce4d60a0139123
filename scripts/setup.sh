#!/usr/bin/env bash
# Installs what building and testing Velmora needs, from Debian packages,
# when it is missing. Safe to run again.
set -euo pipefail

packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev)
if [ "${VELMORA_BENCH:-}" = 1 ]; then packages+=(hyperfine valgrind time); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
