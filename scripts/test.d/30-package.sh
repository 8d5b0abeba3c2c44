#!/usr/bin/env bash
# Install and packaging: `cmake --install` with a prefix; the manual pages;
# the Debian packages that scripts/package.sh builds for the host, armhf and
# arm64 (their contents, their Depends against the libraries and symbol
# versions the binaries need, lintian with no error and no warning). Nothing
# is installed on this machine: the package installed, upgraded, removed and
# purged on a booted system is the DEP-8 tests' job (debian/tests/, run by
# the booted-system stages 80-system.sh and 81-system-arm64.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/arch.sh

need_packages cmake make g++ dpkg-dev debhelper binutils file systemd \
    lintian man-db groff-base git binutils-arm-linux-gnueabihf binutils-aarch64-linux-gnu

root=$PWD
hbuild=$root/build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
cmake -S . -B "$hbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$hbuild" -j"$(jobs)" >/dev/null
cmake --install "$hbuild" --prefix "$work/prefix" >/dev/null
for f in bin/tof_poll bin/tof_sim lib/systemd/system/tof-poll.service \
    lib/systemd/journald@tof-poll.conf.d/tof-poll.conf \
    share/doc/tof-poll/README.md share/doc/tof-poll/copyright \
    share/man/man1/tof_poll.1 share/man/man1/tof_sim.1; do
    [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done
grep -qx "ExecStart=$work/prefix/bin/tof_poll" "$work/prefix/lib/systemd/system/tof-poll.service" ||
    fail "the installed unit does not start the installed binary"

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
for page in man/tof_poll.1 man/tof_sim.1; do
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
echo "man/tof_poll.1, man/tof_sim.1: render without warnings, describe every line, option and fault"

# The changelog's version is the project's.
cmake_version=$(sed -n 's/^project(tof_poll VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l debian/changelog -SVersion) || fail "debian/changelog gives no version"
[ "$cmake_version" = "$deb_version" ] ||
    fail "debian/changelog is at $deb_version, CMakeLists.txt at $cmake_version"

# The address the packages are built with here: well-formed, made for this
# check (the default is a placeholder that lintian rejects).
export TOF_PACKAGE_MAINTAINER='tof_poll CI <ci@tof-poll.invalid>'

# check_packages ARCH: builds the packages for ARCH with scripts/package.sh
# and checks them: file names, contents, the binaries' ABI (check_abi), the
# unit, the manual pages, the Maintainer, the Depends, lintian. Sets
# host_deb for the host.
check_packages() {
    local arch=$1 before after out last deb pkg version listing want bin lib dep depends \
        need_glibc have_glibc unit changes lint errors
    out=$work/out-$arch
    before=$(git status --porcelain --ignored 2>/dev/null || true)
    last=$(bash scripts/package.sh "$arch" "$out" | tail -n1) || fail "scripts/package.sh $arch"
    after=$(git status --porcelain --ignored 2>/dev/null || true)
    [ "$after" = "$before" ] || fail "package.sh $arch changed the source tree:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
    version=$deb_version
    deb=$out/tof-poll_${version}_$arch.deb
    [ "$last" = "$deb" ] || fail "package.sh $arch: last line '$last', not $deb"
    for pkg in tof-poll tof-sim; do
        deb=$out/${pkg}_${version}_$arch.deb
        [ -f "$deb" ] || fail "no ${deb##*/}"
        [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "${deb##*/}: wrong package name"
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "${deb##*/}: not for $arch"
        [ "$(dpkg-deb -f "$deb" Maintainer)" = "$TOF_PACKAGE_MAINTAINER" ] ||
            fail "${deb##*/}: Maintainer is '$(dpkg-deb -f "$deb" Maintainer)'"
        listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
        case $pkg in
        tof-poll)
            bin=usr/bin/tof_poll
            want="./lib/systemd/system/tof-poll.service ./usr/bin/tof_poll
                ./usr/lib/systemd/journald@tof-poll.conf.d/tof-poll.conf
                ./usr/share/doc/tof-poll/README.md ./usr/share/doc/tof-poll/changelog.gz
                ./usr/share/doc/tof-poll/copyright ./usr/share/lintian/overrides/tof-poll
                ./usr/share/man/man1/tof_poll.1.gz"
            ;;
        tof-sim)
            bin=usr/bin/tof_sim
            want="./usr/bin/tof_sim ./usr/share/doc/tof-sim/changelog.gz
                ./usr/share/doc/tof-sim/copyright ./usr/share/man/man1/tof_sim.1.gz"
            ;;
        esac
        want=$(printf '%s\n' $want | sort)
        [ "$listing" = "$want" ] ||
            fail "${deb##*/} holds:"$'\n'"$listing"$'\n'"instead of:"$'\n'"$want"
        rm -rf "$work/x"
        dpkg-deb -x "$deb" "$work/x"
        target_arch "$arch" || fail "no ABI facts for $arch (scripts/arch.sh)"
        check_abi "$work/x/$bin" dynamic >/dev/null ||
            fail "${deb##*/}: ${bin##*/} is not a dynamically linked $arch binary"
        zcmp -s "$work/x/usr/share/man/man1/${bin##*/}.1.gz" "man/${bin##*/}.1" ||
            fail "${deb##*/}: its manual page is not man/${bin##*/}.1"
        if [ "$pkg" = tof-poll ]; then
            unit=$work/x/lib/systemd/system/tof-poll.service
            grep -qx 'ExecStart=/usr/bin/tof_poll' "$unit" || fail "${deb##*/}: the unit's ExecStart"
            grep -qx 'Documentation=man:tof_poll(1) file:///usr/share/doc/tof-poll/README.md' \
                "$unit" || fail "${deb##*/}: the unit's Documentation"
        fi
        # The Depends name the package of every library the binary needs,
        # and a libc at least as new as the newest glibc symbol version it
        # uses (readelf reads any architecture's ELF files).
        depends=$(dpkg-deb -f "$deb" Depends)
        echo "${deb##*/}: Depends: $depends"
        for lib in $(readelf -d "$work/x/$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            case $lib in
            libc.so.6 | libm.so.6 | ld-linux*.so.*) dep=libc6 ;;
            libgcc_s.so.1) dep=libgcc-s1 ;;
            libstdc++.so.6) dep=libstdc++6 ;;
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

host_arch=$(dpkg --print-architecture)
host_deb=
for arch in $(printf '%s\n' "$host_arch" armhf arm64 | awk '!seen[$0]++'); do
    echo "--- $arch packages"
    check_packages "$arch"
done
[ -n "$host_deb" ] || fail "no host package"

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
