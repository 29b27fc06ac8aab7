#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only what is missing), on
# Debian 12 and 13 and Ubuntu 22.04 and 24.04.
# Usage: scripts/install-dependencies.sh [demo|test|bench]
set -euo pipefail
purpose=${1:-test}

packages=(cmake g++ make binutils pkg-config googletest qt6-base-dev fonts-liberation libcairo2-dev
          libdw-dev)
if [[ $purpose == test ]]; then
  # python3: the README test; dpkg-dev, file and lintian: the Debian packages' test;
  # the Python test suite, sqlite3 and git: real programs run under the preload.
  packages+=(clang xvfb xdotool imagemagick x11-utils g++-mingw-w64-i686 wine wine32:i386
             python3 dpkg-dev file lintian libpython3.11-testsuite sqlite3 git)
fi
if [[ $purpose == bench ]]; then
  packages+=(libbenchmark-dev libmimalloc-dev libjemalloc-dev libgoogle-perftools-dev
             libdmalloc-dev duma clang gnuplot-nox python3)
fi

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
updated=0

install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
    $sudo dpkg --add-architecture i386
    updated=0
  fi
  if [[ $updated -eq 0 ]]; then
    $sudo apt-get update -q
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The sanitizer and fuzzer run-time of the clang the system installed, whatever its version.
clang_runtime_present() {
  local dir
  dir=$(clang --print-runtime-dir 2>/dev/null) || return 1
  compgen -G "$dir/libclang_rt.fuzzer*.a" >/dev/null
}

install_clang_runtime() {
  local major candidate
  clang_runtime_present && return 0
  major=$(clang -dumpversion | cut -d. -f1)
  # Newer packaging has the run-time in a package of its own; older has it with the headers.
  for candidate in "libclang-rt-$major-dev" "libclang-common-$major-dev"; do
    if apt-cache show "$candidate" >/dev/null 2>&1; then
      install_missing "$candidate"
      clang_runtime_present && return 0
    fi
  done
  echo "install-dependencies: no fuzzer run-time found for clang $major" >&2
  return 1
}

install_missing "${packages[@]}"
if [[ " ${packages[*]} " == *" clang "* ]]; then
  install_clang_runtime
fi
