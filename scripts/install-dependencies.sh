#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only what is missing).
# Usage: scripts/install-dependencies.sh [demo|test|bench]
set -euo pipefail
purpose=${1:-test}

packages=(cmake g++ make binutils pkg-config googletest qt6-base-dev fonts-liberation libcairo2-dev)
if [[ $purpose == test ]]; then
  packages+=(clang libclang-rt-14-dev xvfb xdotool imagemagick x11-utils
             g++-mingw-w64-i686 wine wine32:i386
             libpython3.11-testsuite sqlite3 git)
fi
if [[ $purpose == bench ]]; then
  packages+=(libbenchmark-dev libmimalloc-dev libjemalloc-dev libgoogle-perftools-dev
             libdmalloc-dev duma clang libclang-rt-14-dev gnuplot-nox)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
