#!/usr/bin/env bash
# install_package_test.sh BUILD_DIR CLIENT_SOURCE C_COMPILER CMAKE PKG_CONFIG VIEWER_EXPECTED
#                         LOG_TOOL_EXPECTED CPACK
set -euo pipefail

build_dir=$1
client_source=$2
cc=$3
cmake=$4
pkg_config=$5
viewer_expected=$6
log_tool_expected=$7
cpack=$8

work=$(mktemp -d "${TMPDIR:-/tmp}/zindle-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
    fail "install failed: $(cat "$work/install.log")"

# What a package must hold, relative to its prefix; the preload library and its launcher
# where they are built.
runtime_files=(lib/libzindle.so.1)
tools_files=()
if [[ $viewer_expected == 1 ]]; then
    tools_files+=(libexec/zindle/zindle-report share/man/man1/zindle-report.1.gz)
fi
if [[ $log_tool_expected == 1 ]]; then
    tools_files+=(bin/zindle-log share/man/man1/zindle-log.1.gz)
fi
[[ -e $build_dir/bin/zindle-run ]] && tools_files+=(bin/zindle-run share/man/man1/zindle-run.1.gz)
preload_built=0
[[ -e $build_dir/bin/libzindle-preload.so ]] && preload_built=1
[[ $preload_built == 1 ]] && tools_files+=(lib/zindle/libzindle-preload.so)
development_files=(lib/libzindle.so include/zindle/zindle.h include/zindle/zindle.hpp
    lib/cmake/Zindle/ZindleConfig.cmake
    lib/cmake/Zindle/ZindleConfigVersion.cmake lib/cmake/Zindle/ZindleTargets.cmake
    lib/pkgconfig/zindle.pc)
for file in "${runtime_files[@]}" "${tools_files[@]}" "${development_files[@]}"; do
    [[ -f $prefix/$file ]] || fail "$file is not installed"
done
[[ $(readlink "$prefix/lib/libzindle.so") == libzindle.so.1 ]] ||
    fail "lib/libzindle.so is not the link-time name of libzindle.so.1"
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
        XDG_STATE_HOME="$work/state" "$prefix/bin/zindle-run" -- /bin/true 2>&1 >/dev/null) ||
        fail "zindle-run failed: $report"
    full=$(sed -n 's/^zindle: full report: //p' <<<"$report")
    [[ -f $full ]] && grep -q "Global Memory Method: Custom" "$full" ||
        fail "zindle-run reported: $report"
    # The installed preload finds the installed viewer (a stand-in that keeps what it was
    # given); without it, it says so once and the report goes to standard error.
    viewer=$prefix/libexec/zindle/zindle-report
    mkdir -p "${viewer%/*}"
    [[ -e $viewer ]] && mv "$viewer" "$work/viewer.real"
    printf '#!/bin/sh\ncat > "%s"\n' "$work/shown.txt" >"$viewer"
    chmod +x "$viewer"
    env -u WAYLAND_DISPLAY DISPLAY=:98 ZINDLE_REGISTRY="$work/no-settings.reg" \
        "$prefix/bin/zindle-run" --report window -- /bin/true 2>"$work/window.err" ||
        fail "zindle-run --report window failed: $(cat "$work/window.err")"
    grep -q "Global Memory Method: Custom" "$work/shown.txt" ||
        fail "the installed viewer was not given the report: $(cat "$work/window.err")"
    rm "$viewer"
    env -u WAYLAND_DISPLAY DISPLAY=:98 ZINDLE_REGISTRY="$work/no-settings.reg" \
        "$prefix/bin/zindle-run" --report window -- /bin/true 2>"$work/window.err"
    [[ $(grep -c "report window was not shown (zindle-report not found" "$work/window.err") == 1 ]] &&
        grep -q "Global Memory Method: Custom" "$work/window.err" ||
        fail "without a viewer: $(cat "$work/window.err")"
    [[ -e $work/viewer.real ]] && mv "$work/viewer.real" "$viewer"
fi

# Through find_package(Zindle): the imported target brings the header and the library.
"$cmake" -S "$client_source" -B "$work/client-build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
    fail "configuring the client failed: $(cat "$work/configure.log")"
"$cmake" --build "$work/client-build" >"$work/build.log" 2>&1 ||
    fail "building the client failed: $(cat "$work/build.log")"
run_client "$work/client-build/zindle-package-client"
run_client "$work/client-build/zindle-package-cxx-client"

# Through pkg-config, as a plain makefile would. The prefix is no folder the loader searches:
# the client starts with the folder recorded in it (rpath) or given to the loader.
if [[ -n $pkg_config ]]; then
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [[ $("$pkg_config" --modversion zindle) == 1.* ]] || fail "pkg-config does not know zindle"
    libdir=$("$pkg_config" --variable=libdir zindle)
    # shellcheck disable=SC2046
    "$cc" -o "$work/pkg-client" "$client_source/client.c" $("$pkg_config" --cflags zindle) \
        $("$pkg_config" --libs zindle) -Wl,-rpath,"$libdir" || fail "building with pkg-config failed"
    run_client "$work/pkg-client"
    # shellcheck disable=SC2046
    "$cc" -o "$work/pkg-client-plain" "$client_source/client.c" $("$pkg_config" --cflags zindle) \
        $("$pkg_config" --libs zindle) || fail "building with pkg-config failed"
    if env -u LD_LIBRARY_PATH "$work/pkg-client-plain" >/dev/null 2>&1; then
        fail "a client without rpath started: the loader finds a libzindle.so.1 elsewhere"
    fi
    LD_LIBRARY_PATH=$libdir run_client "$work/pkg-client-plain"
fi

# The Debian packages of this tree: names, versions, contents, dependencies, lintian.
if [[ -n $cpack ]] && command -v dpkg-deb >/dev/null; then
    "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/packages" \
        >"$work/cpack.log" 2>&1 || fail "cpack failed: $(cat "$work/cpack.log")"
    version=$("$pkg_config" --modversion zindle 2>/dev/null || echo 1.0.0)
    check_package() {
        local package=$1
        shift
        local deb
        deb=$(compgen -G "$work/packages/${package}_${version}-1_*.deb") ||
            fail "no package $package ${version}-1 was made"
        dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./usr/||' >"$work/$package.files"
        local file
        for file in "$@"; do
            grep -qx "$file" "$work/$package.files" || fail "$package does not hold usr/$file"
        done
        grep -qx "share/doc/$package/copyright" "$work/$package.files" ||
            fail "$package has no copyright file"
        echo "$deb"
    }
    runtime_deb=$(check_package libzindle1 "${runtime_files[@]}")
    tools_deb=$(check_package zindle-tools "${tools_files[@]}")
    development_deb=$(check_package libzindle-dev "${development_files[@]}")
    # The library is in the runtime package only; the others depend on its exact version.
    grep -q 'libzindle\.so' "$work/zindle-tools.files" && fail "zindle-tools holds the library"
    for deb in "$tools_deb" "$development_deb"; do
        dpkg-deb -f "$deb" Depends | grep -q "libzindle1 (= ${version}-1)" ||
            fail "$(basename "$deb") does not depend on libzindle1 ${version}-1"
    done
    dpkg-deb -f "$runtime_deb" Depends | grep -q 'libc6' ||
        fail "libzindle1 has no dependencies from dpkg-shlibdeps"
    if command -v lintian >/dev/null; then
        lintian "$work"/packages/*.deb >"$work/lintian.log" 2>&1 || true
        if grep -q '^E: ' "$work/lintian.log"; then
            fail "lintian found errors: $(grep '^E: ' "$work/lintian.log")"
        fi
    fi
fi
echo "PASS: installed tree used through find_package and pkg-config; Debian packages checked"
