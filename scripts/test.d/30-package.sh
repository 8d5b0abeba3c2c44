#!/usr/bin/env bash
# Install and packaging: `cmake --install` with a prefix; the manual pages;
# the Debian packages that scripts/package.sh builds for the host, armhf and
# arm64 (their contents, their Depends against the libraries and symbol
# versions the binaries need, lintian with no error and no warning); the
# armhf packages' binaries reading exact values under qemu-arm's ARM1176,
# the MQTT bridge's over TLS there.
# Nothing is installed on this machine: the package installed, upgraded,
# removed and purged on a booted system is the DEP-8 tests' job
# (debian/tests/, run by the booted-system stages 80-system.sh and
# 81-system-arm64.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/arch.sh

need_packages cmake make g++ dpkg-dev debhelper binutils file systemd nlohmann-json3-dev \
    "libpaho-mqtt-dev:$(dpkg --print-architecture)" "libssl-dev:$(dpkg --print-architecture)" \
    mosquitto mosquitto-clients openssl \
    lintian man-db groff-base git binutils-arm-linux-gnueabi binutils-aarch64-linux-gnu qemu-user \
    python3

root=$PWD
hbuild=$root/build
work=$(mktemp -d)
cleanup() {
    rm -rf "$work"
    [ -z "${stray:-}" ] || rm -rf "$stray"
}
trap cleanup EXIT
fail() {
    echo "30-package: FAIL: $*" >&2
    exit 1
}


echo "--- device unit names"
# The unit binds to systemd's device unit for SERIAL_DEVICE.
for path in /dev/serial0 /dev/ttyUSB0 /dev/ttyAMA-0 /dev/serial/by-id/usb-FTDI_A1-if00-port0 \
    //dev//ttyS0/ "/dev/odd name+é"; do
    got=$(cmake -DTOF_DEVICE_PATH="$path" -P packaging/device-unit.cmake 2>&1)
    want=$(systemd-escape --path --suffix=device "$path")
    [ "$got" = "$want" ] || fail "device unit of '$path': got '$got', systemd says '$want'"
done

echo "--- cmake --install --prefix"
release_build
cmake --install "$hbuild" --prefix "$work/prefix" >/dev/null
for f in bin/tof_poll bin/tof_sim lib/systemd/system/tof-poll.service \
    lib/systemd/journald@tof-poll.conf.d/00-tof-poll.conf \
    share/doc/tof-poll/README.md share/doc/tof-poll/docs/board.md share/doc/tof-poll/docs/service.md \
    share/doc/tof-poll/docs/development.md \
    share/doc/tof-poll/copyright share/man/man1/tof_poll.1 share/man/man1/tof_sim.1 \
    bin/tof_mqtt lib/systemd/system/tof-poll-mqtt.service etc/tof-poll-mqtt.conf \
    etc/tof-poll-mqtt.password share/man/man1/tof_mqtt.1; do
    [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done
grep -qx "ExecStart=$work/prefix/bin/tof_poll" "$work/prefix/lib/systemd/system/tof-poll.service" ||
    fail "the installed unit does not start the installed binary"
# tof_poll(1) names its files where this prefix puts them.
paths=$(man_page_paths "$work/prefix/share/man/man1/tof_poll.1") || true
[ -n "$paths" ] || fail "the installed tof_poll(1) names no file in FILES and SERVICE"
for path in $paths; do
    if [[ $path != "$work/prefix/"* ]] || [ ! -f "$path" ]; then
        fail "the installed tof_poll(1) names $path, no file installed under the prefix"
    fi
done
grep -qx "ExecStart=$work/prefix/bin/tof_mqtt" "$work/prefix/lib/systemd/system/tof-poll-mqtt.service" ||
    fail "the installed bridge unit does not start the installed tof_mqtt"
[ "$(stat -c %a "$work/prefix/etc/tof-poll-mqtt.password")" = 600 ] ||
    fail "cmake --install made etc/tof-poll-mqtt.password readable by others"

echo "--- manual pages"
# render PAGE [WIDTH]: the page as `man --warnings -l` shows it; any
# warning of man or groff on standard error fails. In ASCII (plain hyphens
# and quotes) and, with a large WIDTH, one paragraph a line.
render() {
    local page=$1 out err
    err=$work/man.err
    out=$(LC_ALL=C.UTF-8 MANWIDTH=${2:-80} man --warnings -E ascii -l "$page" 2>"$err") ||
        { cat "$err" >&2; fail "man --warnings -l $page failed"; }
    [ ! -s "$err" ] || { cat "$err" >&2; fail "man --warnings -l $page warns (above)"; }
    [ -n "$out" ] || fail "$page renders as nothing"
    printf '%s\n' "$out"
}
# tags SECTION PAGE: the tags of the .TP items in SECTION of the page's
# source, their first word up to a colon or "=".
tags() {
    awk -v sec=".SH $1" '/^\.SH/ { in_sec = ($0 == sec) } in_sec && prev == ".TP" { print } { prev = $0 }' "$2" |
        sed 's/^\.[A-Z]* //; s/ .*//; s/\\-/-/g; s/"//g; s/[:=].*//' | sort -u
}
flat() { tr -s '[:space:]' ' '; }
for page in man/tof_poll.1 man/tof_sim.1 man/tof_mqtt.1; do
    # The command a user runs (in C.UTF-8, which every Debian system has),
    # then the rendering for the checks below.
    LC_ALL=C.UTF-8 man --warnings -l "$page" >/dev/null 2>"$work/man.err" ||
        { cat "$work/man.err" >&2; fail "man --warnings -l $page failed"; }
    [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man --warnings -l $page warns (above)"; }
    text=$(render "$page")
    case $page in
    */tof_poll.1)
        sections=(NAME SYNOPSIS DESCRIPTION "FIXED SETTINGS" OUTPUT DIAGNOSTICS "EXIT STATUS"
            FILES SERVICE EXAMPLE "SEE ALSO")
        see=("tof_sim(1)" "mbpoll(1)")
        ;;
    */tof_sim.1)
        sections=(NAME SYNOPSIS DESCRIPTION OPTIONS FAULTS LOG "EXIT STATUS" EXAMPLE "SEE ALSO")
        see=("tof_poll(1)" "mbpoll(1)")
        ;;
    */tof_mqtt.1)
        sections=(NAME SYNOPSIS DESCRIPTION OPTIONS SETTINGS TOPICS DIAGNOSTICS "EXIT STATUS" FILES
            SERVICE EXAMPLE "SEE ALSO")
        see=("tof_poll(1)" "mosquitto_sub(1)")
        ;;
    esac
    for s in "${sections[@]}"; do
        grep -qx "$s" <<<"$text" || fail "$page has no section $s"
    done
    for s in "${see[@]}"; do
        sed -n '/^SEE ALSO$/,$p' <<<"$text" | grep -qF "$s" || fail "$page: SEE ALSO lacks $s"
    done
done
# tof_poll(1) shows every line the program prints: each text literal given
# to puts, printf or perror in its sources, split at its conversions.
poll_text=$(render man/tof_poll.1 1000 | flat)
mapfile -t literals < <(grep -ho '\b\(puts\|printf\|perror\)("[^"]*"' app/*.cpp serial/*.cpp modbus/*.cpp |
    sed 's/^[a-z]*("//; s/"$//; s/\\[rn]//g' | sed 's/%[-0-9.]*[a-z]\+/\n/g' | sed '/^ *$/d')
[ ${#literals[@]} -ge 8 ] || fail "found only ${#literals[@]} output texts in the sources"
for lit in "${literals[@]}"; do
    grep -qF -- "$(printf "%s" "$lit" | flat)" <<<"$poll_text" || fail "tof_poll(1) does not show '$lit'"
done
# tof_sim(1) describes exactly the options and fault kinds that tof_sim takes.
want=$(sed -n 's/^ *{"\([a-z-]*\)", [a-z_]*argument.*/--\1/p' sim/sensors.cpp | sort -u)
[ -n "$want" ] || fail "found no options in sim/sensors.cpp"
got=$(tags OPTIONS man/tof_sim.1 | grep -- "^--")
[ "$got" = "$want" ] || fail "tof_sim(1) OPTIONS lists:"$'\n'"$got"$'\n'"tof_sim takes:"$'\n'"$want"
want=$(sed -n '/fault_names{/,/};/p' sim/sensors.cpp | grep -o '"[a-z]*"' | tr -d '"' |
    sed 's/^none$/ok/' | sort -u)
got=$(tags FAULTS man/tof_sim.1)
[ "$got" = "$want" ] || fail "tof_sim(1) FAULTS lists:"$'\n'"$got"$'\n'"tof_sim knows:"$'\n'"$want"
# tof_mqtt(1) and the shipped settings file describe exactly the settings
# that tof_mqtt takes.
want=$(grep -o '^ *{"[A-Z_]*",' bridge/settings.cpp | tr -d ' {",' | sort -u)
[ "$(wc -l <<<"$want")" -ge 10 ] || fail "found only $(wc -l <<<"$want") settings in bridge/settings.cpp"
got=$(tags SETTINGS man/tof_mqtt.1)
[ "$got" = "$want" ] || fail "tof_mqtt(1) SETTINGS lists:"$'\n'"$got"$'\n'"tof_mqtt takes:"$'\n'"$want"
got=$(sed -n 's/^#\?\([A-Z_]*\)=.*/\1/p' packaging/tof-poll-mqtt.conf | sort -u)
[ "$got" = "$want" ] ||
    fail "packaging/tof-poll-mqtt.conf shows:"$'\n'"$got"$'\n'"tof_mqtt takes:"$'\n'"$want"
echo "man/tof_poll.1, man/tof_sim.1, man/tof_mqtt.1: render without warnings, describe every line, option, fault and setting"

# The changelog's version is the project's.
cmake_version=$(sed -n 's/^project(tof_poll VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l debian/changelog -SVersion) || fail "debian/changelog gives no version"
[ "$cmake_version" = "$deb_version" ] ||
    fail "debian/changelog is at $deb_version, CMakeLists.txt at $cmake_version"

# The maintainer: the host's packages keep the default of debian/control,
# which names no person; the others get TOF_PACKAGE_MAINTAINER, as a
# publisher sets it. Both are in the reserved domain .invalid.
default_maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
[ -n "$default_maintainer" ] || fail "debian/control has no Maintainer"
set_maintainer='tof_poll CI <ci@tof-poll.invalid>'

# What an earlier build left in the tree, untracked, as a second
# `scripts/package.sh ARCH out` finds it: it must not reach the source package.
stray=$(mktemp -d "$root/out.XXXXXX")
touch "$stray/tof-poll_0_stray.deb"

# check_packages ARCH: builds the packages for ARCH with scripts/package.sh
# and checks them: file names, contents, the binaries' ABI (check_abi), the
# unit, the manual pages, the shipped docs and the README's links to them,
# the Maintainer, the Depends, the source package's files, lintian. Sets
# host_deb for the host.
# tree_state: git's view of the tree, ignored files included, less the
# build folders of the stages that scripts/test.sh runs beside this one
# (TOF_TEST_BESIDE), which may appear meanwhile.
tree_state() {
    local line dir
    { git status --porcelain --ignored 2>/dev/null || true; } | while IFS= read -r line; do
        for dir in ${TOF_TEST_BESIDE:-}; do [ "$line" != "!! $dir/" ] || continue 2; done
        printf '%s\n' "$line"
    done
}

check_packages() {
    local arch=$1 before after out last deb pkg version listing want bin lib dep depends \
        need_glibc have_glibc unit changes lint errors maintainer extra
    out=$work/out-$arch
    maintainer=$set_maintainer
    [ "$arch" != "$host_arch" ] || maintainer=$default_maintainer
    before=$(tree_state)
    if [ "$maintainer" = "$default_maintainer" ]; then
        last=$(env -u TOF_PACKAGE_MAINTAINER bash scripts/package.sh "$arch" "$out" | tail -n1)
    else
        last=$(TOF_PACKAGE_MAINTAINER=$maintainer bash scripts/package.sh "$arch" "$out" | tail -n1)
    fi || fail "scripts/package.sh $arch"
    after=$(tree_state)
    [ "$after" = "$before" ] || fail "package.sh $arch changed the source tree:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
    version=$deb_version
    deb=$out/tof-poll_${version}_$arch.deb
    [ "$last" = "$deb" ] || fail "package.sh $arch: last line '$last', not $deb"
    # The source package holds only files that git tracks.
    extra=$(comm -23 <(tar -tJf "$out/tof-poll_$version.tar.xz" | sed 's|^[^/]*/||' | grep -v '/$\|^$' | sort) \
        <(git ls-files | sort))
    [ -z "$extra" ] || fail "tof-poll_$version.tar.xz holds files that git does not track:"$'\n'"$extra"
    for pkg in tof-poll tof-sim tof-poll-mqtt; do
        deb=$out/${pkg}_${version}_$arch.deb
        [ -f "$deb" ] || fail "no ${deb##*/}"
        [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "${deb##*/}: wrong package name"
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "${deb##*/}: not for $arch"
        [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
            fail "${deb##*/}: Maintainer is '$(dpkg-deb -f "$deb" Maintainer)'"
        listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
        case $pkg in
        tof-poll)
            bin=usr/bin/tof_poll
            want="./lib/systemd/system/tof-poll.service ./usr/bin/tof_poll
                ./usr/lib/systemd/journald@tof-poll.conf.d/00-tof-poll.conf
                ./usr/share/doc/tof-poll/README.md ./usr/share/doc/tof-poll/changelog.gz
                ./usr/share/doc/tof-poll/docs/board.md ./usr/share/doc/tof-poll/docs/service.md
                ./usr/share/doc/tof-poll/docs/development.md
                ./usr/share/doc/tof-poll/copyright ./usr/share/lintian/overrides/tof-poll
                ./usr/share/man/man1/tof_poll.1.gz"
            ;;
        tof-sim)
            bin=usr/bin/tof_sim
            want="./usr/bin/tof_sim ./usr/share/doc/tof-sim/changelog.gz
                ./usr/share/doc/tof-sim/copyright ./usr/share/man/man1/tof_sim.1.gz"
            # The static armhf build's lintian override (debian/tof-sim.lintian-overrides.armhf).
            [ "$arch" != armhf ] || want+=" ./usr/share/lintian/overrides/tof-sim"
            ;;
        tof-poll-mqtt)
            bin=usr/bin/tof_mqtt
            want="./etc/tof-poll-mqtt.conf ./etc/tof-poll-mqtt.password
                ./lib/systemd/system/tof-poll-mqtt.service ./usr/bin/tof_mqtt
                ./usr/share/doc/tof-poll-mqtt/changelog.gz ./usr/share/doc/tof-poll-mqtt/copyright
                ./usr/share/doc/tof-poll-mqtt/NEWS.Debian.gz
                ./usr/share/lintian/overrides/tof-poll-mqtt ./usr/share/man/man1/tof_mqtt.1.gz"
            ;;
        esac
        want=$(printf '%s\n' $want | sort)
        [ "$listing" = "$want" ] ||
            fail "${deb##*/} holds:"$'\n'"$listing"$'\n'"instead of:"$'\n'"$want"
        rm -rf "$work/x"
        dpkg-deb -x "$deb" "$work/x"
        target_arch "$arch" || fail "no ABI facts for $arch (scripts/arch.sh)"
        check_abi "$work/x/$bin" "$T_LINKING" >/dev/null ||
            fail "${deb##*/}: ${bin##*/} is not the $arch binary it should be ($T_LINKING linking)"
        zcmp -s "$work/x/usr/share/man/man1/${bin##*/}.1.gz" "man/${bin##*/}.1" ||
            fail "${deb##*/}: its manual page is not man/${bin##*/}.1"
        if [ "$pkg" = tof-poll ]; then
            unit=$work/x/lib/systemd/system/tof-poll.service
            grep -qx 'ExecStart=/usr/bin/tof_poll' "$unit" || fail "${deb##*/}: the unit's ExecStart"
            grep -qx 'Documentation=man:tof_poll(1) file:///usr/share/doc/tof-poll/README.md' \
                "$unit" || fail "${deb##*/}: the unit's Documentation"
            check_shipped_docs "$work/x" "${deb##*/}"
        fi
        if [ "$pkg" = tof-poll-mqtt ]; then
            check_bridge_package "$deb" "$work/x"
        fi
        depends=$(dpkg-deb -f "$deb" Depends)
        echo "${deb##*/}: Depends: ${depends:-(none)}"
        if [ "$T_LINKING" = static ]; then
            # Its libraries are linked in: no library package to depend on.
            ! grep -Eqx 'libc6|libgcc-s1|libstdc\+\+6' <<<"$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')" ||
                fail "${deb##*/}: ${bin##*/} is static, yet the Depends name a library package"
            continue
        fi
        # The Depends name the package of every library the binary needs,
        # and a libc at least as new as the newest glibc symbol version it
        # uses (readelf reads any architecture's ELF files).
        for lib in $(readelf -d "$work/x/$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            case $lib in
            libc.so.6 | libm.so.6 | ld-linux*.so.*) dep=libc6 ;;
            libgcc_s.so.1) dep=libgcc-s1 ;;
            libstdc++.so.6) dep=libstdc++6 ;;
            libssl.so.3 | libcrypto.so.3) dep=libssl3 ;;
            *) fail "${deb##*/}: ${bin##*/} needs $lib, which no package here is known for" ;;
            esac
            tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | grep -qxF "$dep" ||
                fail "${deb##*/}: Depends lacks $dep (for $lib)"
        done
        need_glibc=$(readelf -V "$work/x/$bin" | grep -o 'Name: GLIBC_[0-9.]*' |
            sed 's/.*GLIBC_//' | sort -uV | tail -n1)
        have_glibc=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
        [ -n "$need_glibc" ] || fail "${deb##*/}: ${bin##*/} uses no glibc symbol version"
        [ -n "$have_glibc" ] || fail "${deb##*/}: Depends gives no libc6 version"
        dpkg --compare-versions "$have_glibc" ge "$need_glibc" ||
            fail "${deb##*/}: ${bin##*/} needs glibc $need_glibc, Depends asks for libc6 >= $have_glibc"
    done
    check_links "$out"
    # lintian on everything built (the .changes names the source package
    # and each binary one): no error, no warning; the informational,
    # pedantic and experimental tags are shown.
    # (Overridden tags are not: --show-overrides would make them count.)
    changes=$out/tof-poll_${version}_$arch.changes
    [ -f "$changes" ] || fail "no ${changes##*/}"
    grep -q " tof-poll_$version.dsc\$" "$changes" || fail "${changes##*/} names no source package"
    lintian --display-info --display-experimental --pedantic --fail-on error,warning "$changes" >"$work/lintian.out" 2>&1 ||
        { cat "$work/lintian.out" >&2; fail "lintian ${changes##*/} (above)"; }
    lint=$(grep -v '^running with root privileges is not recommended!$' "$work/lintian.out" || true)
    [ -z "$lint" ] || printf '%s\n' "$lint" | sed "s/^/lintian $arch: /"
    errors=$(grep -c '^[EW]: ' <<<"$lint" || true)
    [ "$errors" -eq 0 ] || fail "lintian ${changes##*/}: $errors errors and warnings"
    echo "lintian ${changes##*/}: no errors, no warnings"
    [ "$arch" != "$host_arch" ] || host_deb=$out/tof-poll_${version}_$arch.deb
}

# check_bridge_package DEB ROOT: the bridge's unit starts it and follows the
# poller in its sandbox (for the linking of the last target_arch), its
# settings are conffiles, its password file is root's alone, and the
# poller's package gets no dependency from it.
check_bridge_package() {
    local deb=$1 x=$2 name=${1##*/} unit key listing families
    unit=$x/lib/systemd/system/tof-poll-mqtt.service
    for key in ExecStart=/usr/bin/tof_mqtt BindsTo=tof-poll.service RestartPreventExitStatus=78 \
        LoadCredential=password:/etc/tof-poll-mqtt.password WantedBy=tof-poll.service; do
        grep -qx "$key" "$unit" || fail "$name: the unit lacks $key"
    done
    grep -q '^After=tof-poll.service' "$unit" || fail "$name: the unit is not After=tof-poll.service"
    # The sandbox: of the journals only the namespace's folders
    # (scripts/system/guest-mqtt.sh checks the view live); AF_UNIX for the
    # system's NSS where the C library is the system's.
    families="AF_UNIX AF_INET AF_INET6"
    [ "$T_LINKING" = dynamic ] || families="AF_INET AF_INET6"
    for key in "RestrictAddressFamilies=$families" 'TemporaryFileSystem=/run/log:ro /var/log:ro' \
        'BindReadOnlyPaths=-/run/log/journal/%m.tof-poll -/var/log/journal/%m.tof-poll'; do
        grep -qxF "$key" "$unit" || fail "$name: the unit lacks $key"
    done
    [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | sort)" = \
        "$(printf '%s\n' /etc/tof-poll-mqtt.conf /etc/tof-poll-mqtt.password)" ] ||
        fail "$name: its conffiles are not the settings and the password file"
    # Read whole, never piped into grep -q: an early exit would break the pipe.
    listing=$(dpkg-deb -c "$deb")
    grep -Eq '^-rw------- root/root +0 .* \./etc/tof-poll-mqtt.password$' <<<"$listing" ||
        fail "$name: /etc/tof-poll-mqtt.password is not an empty file for root only"
    tr ',' '\n' <<<"$(dpkg-deb -f "$deb" Depends)" | grep -q '^ *tof-poll (= ' ||
        fail "$name: does not depend on tof-poll of its version"
}

# check_shipped_docs ROOT NAME: the docs installed under ROOT are the
# project's, and every file that tof_poll(1)'s FILES and SERVICE name
# (but the device) is installed there.
check_shipped_docs() {
    local x=$1 name=$2 doc path paths
    for doc in README.md docs/board.md docs/service.md docs/development.md; do
        cmp -s "$x/usr/share/doc/tof-poll/$doc" "$doc" || fail "$name: $doc is not the project's"
    done
    paths=$(man_page_paths "$x/usr/share/man/man1/tof_poll.1.gz") || true
    [ -n "$paths" ] || fail "$name: tof_poll(1) names no file in FILES and SERVICE"
    for path in $paths; do
        [ -f "$x$path" ] || fail "$name: tof_poll(1) names $path, which the package does not install"
    done
}

# check_links OUT: every relative link of the Markdown files that each
# package in OUT installs finds its file and heading among that package's
# own files (scripts/check-links.py), so the docs work on a board with no
# network and without the sources.
check_links() {
    local deb tree
    for deb in "$1"/*.deb; do
        tree=$work/links/${deb##*/}
        rm -rf "$tree"
        mkdir -p "$tree"
        dpkg-deb -x "$deb" "$tree" || fail "dpkg-deb -x ${deb##*/}"
        /usr/bin/python3 scripts/check-links.py --tree "$tree" | sed "s|under $tree|in ${deb##*/}|" ||
            fail "${deb##*/}: its docs have dead links (above)"
    done
}

host_arch=$(dpkg --print-architecture)
host_deb=
for arch in $(printf '%s\n' "$host_arch" armhf arm64 | awk '!seen[$0]++'); do
    echo "--- $arch packages"
    check_packages "$arch"
done
[ -n "$host_deb" ] || fail "no host package"

echo "--- the armhf packages' binaries on an ARM1176 (Pi 1, Zero)"
# The binaries as packaged, under qemu-arm's model of the Pi 1's and Zero's
# CPU: the exact readings and the late-answer pause of tof_poll against the
# host's tof_sim, and tof_sim answering the host's tof_poll_sim.
# (scripts/test.d/20-cross.sh shows that an ARMv7 binary fails there.)
# tof_poll opens /dev/serial0: qemu-user looks up absolute paths under -L
# first, where dev/serial0 leads to the serial0 link that the scenarios put
# into the poller's working folder.
arm1176=$work/arm1176
mkdir -p "$arm1176/root/dev"
ln -s /proc/self/cwd/serial0 "$arm1176/root/dev/serial0"
for pkg in tof-poll tof-sim; do
    dpkg-deb -x "$work/out-armhf/${pkg}_${deb_version}_armhf.deb" "$arm1176"
done
/usr/bin/python3 tests/e2e/scenarios.py --sim "$hbuild/sim/tof_sim" \
    --poller "qemu-arm -cpu arm1176 -L $arm1176/root $arm1176/usr/bin/tof_poll" normal late ||
    fail "the armhf package's tof_poll fails on an ARM1176"
printf '#!/bin/sh\nexec qemu-arm -cpu arm1176 %s "$@"\n' "$arm1176/usr/bin/tof_sim" >"$arm1176/tof_sim"
chmod +x "$arm1176/tof_sim"
# qemu-arm translates tof_sim's code as it first runs: its first answer may
# come after tof_poll's 10 ms. The scenario judges each cycle against the
# simulator's log: a late answer costs a reading, never a wrong line.
/usr/bin/python3 tests/e2e/scenarios.py --sim "$arm1176/tof_sim" \
    --poller "$hbuild/app/tof_poll_sim" normal ||
    fail "the armhf package's tof_sim fails on an ARM1176"

echo "--- the armhf bridge on an ARM1176"
# Its readings, TLS and password from the static build with armel's OpenSSL,
# against the host's broker.
dpkg-deb -x "$work/out-armhf/tof-poll-mqtt_${deb_version}_armhf.deb" "$arm1176"
/usr/bin/python3 tests/e2e/mqtt_bridge.py --bridge "qemu-arm -cpu arm1176 $arm1176/usr/bin/tof_mqtt" \
    --sim "$hbuild/sim/tof_sim" --poller "$hbuild/app/tof_poll_sim" readings tls-password ||
    fail "the armhf package's tof_mqtt fails on an ARM1176"

echo "--- SERIAL_DEVICE for the package"
# The device is a build setting: the binary opens it, the unit waits for it.
device=/dev/serial/by-id/usb-FTDI_A-1-if00-port0
dev_unit=$(systemd-escape --path --suffix=device "$device")
dev_deb=$(SERIAL_DEVICE=$device bash scripts/package.sh "$host_arch" "$work/out-device" | tail -n1) ||
    fail "SERIAL_DEVICE=$device scripts/package.sh $host_arch"
rm -rf "$work/dev"
dpkg-deb -x "$dev_deb" "$work/dev"
grep -qF "$device" "$work/dev/usr/bin/tof_poll" || fail "the SERIAL_DEVICE build does not open $device"
for key in BindsTo After; do
    grep -qxF "$key=$dev_unit" "$work/dev/lib/systemd/system/tof-poll.service" ||
        fail "the SERIAL_DEVICE build's unit lacks $key=$dev_unit"
done
grep -qxF "WantedBy=multi-user.target $dev_unit" "$work/dev/lib/systemd/system/tof-poll.service" ||
    fail "the SERIAL_DEVICE build's unit is not WantedBy $dev_unit"
echo "${dev_deb##*/} with SERIAL_DEVICE=$device: opens it, its unit waits for $dev_unit"

echo "30-package: ok"
