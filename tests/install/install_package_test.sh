#!/usr/bin/env bash
# install_package_test.sh BUILD_DIR CLIENT_SOURCE C_COMPILER CMAKE PKG_CONFIG VIEWER_EXPECTED
set -euo pipefail

build_dir=$1
client_source=$2
cc=$3
cmake=$4
pkg_config=$5
viewer_expected=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/zindle-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
    fail "install failed: $(cat "$work/install.log")"

expected=(lib/libzindle.so include/zindle/zindle.h include/zindle/zindle.hpp lib/cmake/Zindle/ZindleConfig.cmake
    lib/cmake/Zindle/ZindleConfigVersion.cmake lib/cmake/Zindle/ZindleTargets.cmake
    lib/pkgconfig/zindle.pc)
if [[ $viewer_expected == 1 ]]; then expected+=(libexec/zindle/zindle-report); fi
# The preload and its launcher, where the build made them.
preload_built=0
[[ -f $build_dir/bin/libzindle-preload.so ]] && preload_built=1
if [[ $preload_built == 1 ]]; then expected+=(lib/libzindle-preload.so bin/zindle-run); fi
for file in "${expected[@]}"; do
    [[ -f $prefix/$file ]] || fail "$file is not installed"
done
if [[ $viewer_expected == 1 ]]; then
    [[ -x $prefix/libexec/zindle/zindle-report ]] || fail "the viewer is not executable"
fi

# The clients run without a display and with settings of their own, so nothing of the
# user's environment decides what the library does.
run_client() {
    local program=$1
    local output
    output=$(env -u DISPLAY -u WAYLAND_DISPLAY ZINDLE_REGISTRY="$work/no-settings.reg" \
        timeout 60 "$program") || fail "$program failed"
    [[ $output == "client ok" ]] || fail "$program said: $output"
}

# The installed launcher finds the installed preload and reports at exit.
if [[ $preload_built == 1 ]]; then
    report=$(env -u DISPLAY -u WAYLAND_DISPLAY ZINDLE_REGISTRY="$work/no-settings.reg" \
        "$prefix/bin/zindle-run" -- /bin/true 2>&1 >/dev/null) ||
        fail "zindle-run failed: $report"
    [[ $report == *"Global Memory Method: Custom"* ]] || fail "zindle-run reported: $report"
fi

# Through find_package(Zindle): the imported target brings the header and the library.
"$cmake" -S "$client_source" -B "$work/client-build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
    fail "configuring the client failed: $(cat "$work/configure.log")"
"$cmake" --build "$work/client-build" >"$work/build.log" 2>&1 ||
    fail "building the client failed: $(cat "$work/build.log")"
run_client "$work/client-build/zindle-package-client"
run_client "$work/client-build/zindle-package-cxx-client"

# Through pkg-config, as a plain makefile would.
if [[ -n $pkg_config ]]; then
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [[ $("$pkg_config" --modversion zindle) == 1.* ]] || fail "pkg-config does not know zindle"
    libdir=$("$pkg_config" --variable=libdir zindle)
    # shellcheck disable=SC2046
    "$cc" -o "$work/pkg-client" "$client_source/client.c" $("$pkg_config" --cflags zindle) \
        $("$pkg_config" --libs zindle) -Wl,-rpath,"$libdir" || fail "building with pkg-config failed"
    run_client "$work/pkg-client"
fi
echo "PASS: installed package used through find_package and pkg-config"
