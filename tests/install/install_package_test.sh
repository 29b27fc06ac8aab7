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
runtime_files=(lib/libzindle.so.1 share/doc/libzindle1/README.md)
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
    lib/pkgconfig/zindle.pc share/man/man3/zindle.3.gz)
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

# CPack says nothing to warn of; no package carries maintainer scripts (a postrm, even one that
# does nothing, would keep a removed package in the "rc" state); the tools' description says
# what the package holds.
if [[ -n $cpack ]] && command -v dpkg-deb >/dev/null; then
    grep -i -B1 -A3 'warning' "$work/cpack.log" >&2 && fail "cpack warned"
    for deb in "$work"/packages/*.deb; do
        scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'inst$|rm$' || true)
        [[ -z $scripts ]] || fail "$(basename "$deb") has maintainer scripts: $scripts"
    done
    description=$(dpkg-deb -f "$tools_deb" Description)
    for word in zindle-run libzindle-preload.so zindle-report zindle-log; do
        [[ $preload_built == 0 && $word != zindle-report && $word != zindle-log ]] && continue
        grep -q -- "$word" <<<"$description" || fail "zindle-tools' description names no $word"
    done
fi

# The packages installed with dpkg into a root folder of their own (the system's packages are
# left alone), used from there, removed and purged: nothing of them may be left, not even an
# entry in dpkg's database.
if [[ -n $cpack ]] && command -v dpkg >/dev/null && command -v dpkg-query >/dev/null; then
    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    # The root has no libc of its own: dependencies are taken as met, and the installed
    # programs run on the system's.
    dpkg_root() {
        dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
            >>"$work/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.log")"
    }
    packages=(libzindle1 zindle-tools libzindle-dev)
    status_of() { dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null || true; }
    dpkg_root --install "$runtime_deb" "$tools_deb" "$development_deb"
    for package in "${packages[@]}"; do
        [[ $(status_of "$package") == "ii " ]] || fail "$package is '$(status_of "$package")' after install"
    done
    usr=$root/usr
    library=$(dpkg-deb -c "$runtime_deb" | awk '{print $6}' | grep 'libzindle\.so\.1$')
    libdir=$(dirname "$root/${library#./}")

    # A client built against the installed headers and library.
    "$cc" -o "$work/deb-client" "$client_source/client.c" -I"$usr/include" -L"$libdir" -lzindle \
        -Wl,-rpath,"$libdir" || fail "building against the installed package failed"
    run_client "$work/deb-client"
    [[ -f $usr/share/man/man3/zindle.3.gz ]] || fail "no zindle(3) installed"
    if [[ $log_tool_expected == 1 ]]; then
        "$usr/bin/zindle-log" --version | grep -q '^zindle-log ' || fail "the installed zindle-log"
    fi
    if [[ $preload_built == 1 ]]; then
        report=$(env -u DISPLAY -u WAYLAND_DISPLAY ZINDLE_REGISTRY="$work/no-settings.reg" \
            XDG_STATE_HOME="$work/deb-state" "$usr/bin/zindle-run" -- /bin/true 2>&1 >/dev/null) ||
            fail "the installed zindle-run failed: $report"
        full=$(sed -n 's/^zindle: full report: //p' <<<"$report")
        [[ -f $full ]] || fail "the installed zindle-run reported: $report"
        # The window from the installed files on a display of its own, its title naming the
        # program and its process; the screenshot is kept with the build's artefacts.
        if [[ $viewer_expected == 1 ]] && command -v Xvfb >/dev/null &&
            command -v xdotool >/dev/null && command -v import >/dev/null; then
            Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" \
                >/dev/null 2>&1 &
            xvfb_pid=$!
            trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
            for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.2; done
            display=:$(tr -cd '0-9' <"$work/display")
            env -u WAYLAND_DISPLAY DISPLAY="$display" XDG_RUNTIME_DIR="$work" \
                XDG_CONFIG_HOME="$work/config" ZINDLE_REGISTRY="$work/no-settings.reg" \
                timeout 120 "$usr/bin/zindle-run" --report window -- /bin/true \
                >/dev/null 2>"$work/deb-window.err" &
            run_pid=$!
            window=
            for _ in $(seq 150); do
                window=$(DISPLAY=$display xdotool search --name '^Memory Report - true \(process [0-9]+\)$' 2>/dev/null | head -n 1) || true
                [[ -n $window ]] && break
                sleep 0.2
            done
            [[ -n $window ]] || fail "no window of the installed viewer: $(cat "$work/deb-window.err")"
            sleep 1
            mkdir -p "$build_dir/artefacts"
            DISPLAY=$display import -window root "$build_dir/artefacts/installed-report-window.png" ||
                fail "screenshot failed"
            DISPLAY=$display xdotool windowfocus --sync "$window" key Escape 2>/dev/null ||
                DISPLAY=$display xdotool key --window "$window" Escape
            wait "$run_pid" || fail "zindle-run --report window ended with $?"
            kill "$xvfb_pid" 2>/dev/null || true
        fi
    fi

    # Removed, then purged: no files, no folders, no database entries are left.
    dpkg_root --remove zindle-tools libzindle-dev libzindle1
    for package in "${packages[@]}"; do
        state=$(status_of "$package")
        [[ -z $state || $state == "un " ]] || fail "$package is in state '$state' after removal"
    done
    left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' \
        ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*')
    [[ -z $left ]] || fail "left after removal: $left"
    dpkg_root --purge zindle-tools libzindle-dev libzindle1
    # Only dpkg's own record of its database format is left.
    held=$(ls "$root/var/lib/dpkg/info" | grep -vx format || true)
    [[ -z $held ]] || fail "dpkg still holds: $held"
    grep -q '^Package:' "$root/var/lib/dpkg/status" &&
        fail "dpkg's status still names: $(grep '^Package:' "$root/var/lib/dpkg/status")"
fi
echo "PASS: installed tree used through find_package and pkg-config; Debian packages checked," \
    "installed, used, removed and purged"
