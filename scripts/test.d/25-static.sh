#!/usr/bin/env bash
# The static standalone build (-DTOF_STATIC=ON) for armhf, arm64 and the
# host (amd64): scripts/tarball.sh builds it into build-static-ARCH/ and makes
# the tarball. Checks that tof_poll and tof_poll_sim are statically linked
# (file and readelf), that they run under qemu-arm and qemu-aarch64 with no
# -L sysroot (the port-setup failure, and the normal and late-answer
# scenarios against the host tof_sim), armhf also on the ARM1176 of the Pi 1
# and Zero, and the tarball's content: its files as docs/board.md lists
# them, the binary (for armhf the armhf package's, byte for byte), the docs
# and their links, tof_poll(1) with the /usr/local paths, a unit that starts
# the binary from where the tarball puts it, checked by systemd-analyze
# verify after an install as the README says, and board.md's removal
# commands, which leave nothing of it behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/arch.sh

need_packages cmake make g++ g++-arm-linux-gnueabi binutils-arm-linux-gnueabi \
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user file python3 tar gzip systemd

root=$PWD
hbuild=$root/build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "25-static: FAIL: $*" >&2
    exit 1
}

archs=(armhf arm64)
if [ "$(dpkg --print-architecture)" = amd64 ]; then
    archs+=(amd64)
else
    echo "note: the host's static build is checked only on amd64"
fi
version=$(sed -n 's/^project(tof_poll VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in the project() line of CMakeLists.txt"
prefix=/usr/local

echo "--- host tof_sim"
release_build tof_sim

# open_fails DIR COMMAND...: COMMAND, run in DIR where it finds no serial
# port, prints the setup failure and exits with status 255.
open_fails() {
    local dir=$1 out rc
    shift
    set +e
    out=$(cd "$dir" && timeout 60 "$@" </dev/null 2>&1)
    rc=$?
    set -e
    [ $rc -eq 255 ] && [ "$out" = $'serial port open faild!\r' ]
}


# The section of docs/board.md on the static tarball: its list of the
# tarball's files (the first code block whose lines name them; what
# follows a name on its line is a remark) and its removal commands (the
# code block after "To remove it"), continued lines joined.
tarball_doc=$(awk '/^#/ { in_sec = ($0 == "### The static tarball") } in_sec' docs/board.md)
doc_files=$(awk '/^```/ { if (in_block && found) exit; in_block = !in_block; next }
    in_block && /^tof-poll_/ { print $1; found = 1 }' <<<"$tarball_doc")
[ -n "$doc_files" ] || fail "docs/board.md: found no list of the tarball's files in The static tarball"
grep -qx "tof-poll_${version}_armhf-static/bin/tof_poll" <<<"$doc_files" ||
    fail "docs/board.md lists no tof-poll_${version}_armhf-static/bin/tof_poll"
removal=$(awk '/^To remove it/ { after = 1; next } after && /^```/ { if (in_block) exit; in_block = 1; next }
    in_block' <<<"$tarball_doc" | sed -e :a -e '/\\$/N; s/\\\n//; ta')
grep -q '^sudo rm ' <<<"$removal" || fail "docs/board.md: found no removal commands in The static tarball"

# run_removal ROOT: runs the removal commands of board.md with every path
# under ROOT. They may only remove (rm, rmdir) what is under /usr/local;
# systemctl has no part in a root of its own and is left out.
run_removal() {
    local root=$1 line cmd word words args
    while IFS= read -r line; do
        line=${line%%#*}
        set -f
        read -ra words <<<"$line"
        set +f
        [ ${#words[@]} -gt 0 ] || continue
        [ "${words[0]}" != sudo ] || words=("${words[@]:1}")
        cmd=${words[0]}
        case $cmd in
        systemctl) continue ;;
        rm | rmdir) ;;
        *) fail "docs/board.md: removal command '$line': only rm, rmdir and systemctl are run here" ;;
        esac
        args=()
        for word in "${words[@]:1}"; do
            case $word in
            -*) args+=("$word") ;;
            *..*) fail "docs/board.md: removal command '$line': $word climbs with .." ;;
            "$prefix"/*) args+=("$root$word") ;;
            *) fail "docs/board.md: removal command '$line': $word is not under $prefix" ;;
            esac
        done
        "$cmd" "${args[@]}" || fail "docs/board.md: removal command '$line' failed"
    done <<<"$removal"
}

# static_check ARCH
static_check() {
    local arch=$1 sbuild=$root/build-static-$1 tarball name x exe entries listing want unit run verify \
        doc deb page changed paths path scratch left cpu cpus=('')
    target_arch "$arch"
    # qemu's default CPU, and for armhf the ARM1176 (Pi 1, Zero) too.
    [ "$arch" != armhf ] || cpus+=(arm1176)

    echo "--- $arch: static build and tarball (scripts/tarball.sh)"
    tarball=$(bash scripts/tarball.sh "$arch" "$work/out" | tail -n1) ||
        fail "scripts/tarball.sh $arch"

    echo "--- $arch: statically linked"
    for exe in "$sbuild/app/tof_poll" "$sbuild/app/tof_poll_sim"; do
        check_abi "$exe" static || fail "${exe##*/} is not a statically linked $arch binary"
    done

    mkdir -p "$work/$arch-empty"
    for cpu in "${cpus[@]}"; do
        # No sysroot at all: neither -L nor QEMU_LD_PREFIX.
        run=()
        [ -z "$T_QEMU" ] || run=(env -u QEMU_LD_PREFIX "$T_QEMU" ${cpu:+-cpu "$cpu"})
        echo "--- $arch: runs ${run[*]:-natively}, no sysroot"
        open_fails "$work/$arch-empty" "${run[@]}" "$sbuild/app/tof_poll_sim" ||
            fail "static $arch tof_poll_sim with no serial port: not the setup failure with status 255"
        /usr/bin/python3 tests/e2e/scenarios.py --sim "$hbuild/sim/tof_sim" \
            --poller "${run[*]} $sbuild/app/tof_poll_sim" normal late ||
            fail "the static $arch poller fails end-to-end scenarios${cpu:+ on the $cpu}"
    done

    echo "--- $arch: tarball content"
    name=tof-poll_${version}_${arch}-static
    [ "${tarball##*/}" = "$name.tar.gz" ] || fail "tarball is named ${tarball##*/}, not $name.tar.gz"
    [ -f "$tarball" ] || fail "no tarball at $tarball"
    # Exactly the files that board.md lists (for armhf; the others' are
    # named alike), all in one folder, owned by root.
    entries=$(tar -tzf "$tarball")
    listing=$(grep -v '/$' <<<"$entries" | sort)
    want=$(printf '%s\n' "${doc_files//_armhf-static\//_$arch-static/}" | sort)
    [ "$listing" = "$want" ] ||
        fail "${tarball##*/} holds:"$'\n'"$listing"$'\n'"docs/board.md lists:"$'\n'"$want"
    ! grep -qv "^$name/" <<<"$entries" || fail "${tarball##*/} has entries outside $name/"
    tar -tvzf "$tarball" | awk '$2 != "0/0" {bad = 1} END {exit bad}' ||
        fail "${tarball##*/}: not every entry is owned by root (0/0)"
    x=$work/$arch-x
    mkdir -p "$x"
    tar -C "$x" -xzf "$tarball"
    exe=$x/$name/bin/tof_poll
    [ -x "$exe" ] || fail "${tarball##*/}: bin/tof_poll is not executable"
    check_abi "$exe" static || fail "${tarball##*/}: bin/tof_poll is not a static $arch binary"
    [[ $(file -b "$exe") == *", stripped"* ]] || fail "${tarball##*/}: bin/tof_poll is not stripped"
    if [ "$arch" = armhf ]; then
        # The armhf package holds this very tof_poll, as board.md says: a
        # package built on its own, in a folder of its own, has its bytes.
        echo "--- $arch: the tarball's tof_poll is the package's"
        deb=$(bash scripts/package.sh armhf "$work/pkg-$arch" | tail -n1) || fail "scripts/package.sh armhf"
        dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/tof_poll >"$work/pkg-$arch/tof_poll" ||
            fail "${deb##*/} holds no usr/bin/tof_poll"
        cmp "$work/pkg-$arch/tof_poll" "$exe" ||
            fail "${tarball##*/}: bin/tof_poll is not the tof_poll of ${deb##*/}"
    fi
    if [ -e /dev/serial0 ]; then
        echo "note: /dev/serial0 exists here: the tarball's tof_poll is not started"
    else
        for cpu in "${cpus[@]}"; do
            run=()
            [ -z "$T_QEMU" ] || run=(env -u QEMU_LD_PREFIX "$T_QEMU" ${cpu:+-cpu "$cpu"})
            open_fails "$work/$arch-empty" "${run[@]}" "$exe" ||
                fail "${tarball##*/}: tof_poll without /dev/serial0${cpu:+ on the $cpu}: not the setup failure with status 255"
        done
    fi
    for doc in README.md docs/board.md docs/service.md docs/development.md; do
        cmp -s "$x/$name/share/doc/tof-poll/$doc" "$doc" || fail "${tarball##*/}: $doc is not the project's"
    done
    cmp -s "$x/$name/share/doc/tof-poll/copyright" debian/copyright ||
        fail "${tarball##*/}: copyright is not debian/copyright"
    /usr/bin/python3 scripts/check-links.py --tree "$x/$name" | sed "s|under $x/$name|in ${tarball##*/}|" ||
        fail "${tarball##*/}: its docs have dead links (above)"
    # tof_poll(1) is man/tof_poll.1 with the paths of FILES and SERVICE
    # under /usr/local, each a file that the tarball holds.
    page=$x/$name/share/man/man1/tof_poll.1
    changed=$(diff man/tof_poll.1 "$page" | sed -n 's/^> //p') || true
    if [ "$(wc -l <"$page")" != "$(wc -l <man/tof_poll.1)" ] || grep -qv "$prefix/" <<<"$changed"; then
        fail "${tarball##*/}: tof_poll.1 is not man/tof_poll.1 with its paths under $prefix:"$'\n'"$changed"
    fi
    paths=$(man_page_paths "$page") || true
    [ -n "$paths" ] || fail "${tarball##*/}: tof_poll(1) names no file in FILES and SERVICE"
    for path in $paths; do
        if [[ $path != "$prefix/"* ]] || [ ! -f "$x/$name/${path#"$prefix"/}" ]; then
            fail "${tarball##*/}: tof_poll(1) names $path, which the tarball does not put there"
        fi
    done
    unit=$x/$name/lib/systemd/system/tof-poll.service
    grep -qx "ExecStart=$prefix/bin/tof_poll" "$unit" || fail "${tarball##*/}: the unit's ExecStart"
    grep -qx "Documentation=man:tof_poll(1) file://$prefix/share/doc/tof-poll/README.md" "$unit" ||
        fail "${tarball##*/}: the unit's Documentation"
    # Installed as the README says (the folder's content copied to
    # /usr/local), here under a root of its own that has the system's
    # units: systemd finds the unit by its name and its ExecStart there.
    mkdir -p "$x/root$prefix" "$x/root/usr/lib/systemd"
    cp -r "$x/$name/." "$x/root$prefix/"
    cp -a /usr/lib/systemd/system "$x/root/usr/lib/systemd/"
    # verify also looks up the unit's Documentation= man page, with the
    # host's man: MANPATH points it into that root.
    verify=$(MANPATH="$x/root$prefix/share/man" systemd-analyze verify --root="$x/root" tof-poll.service 2>&1) ||
        fail "${tarball##*/}: systemd-analyze verify: $verify"
    [ -z "$verify" ] || fail "${tarball##*/}: systemd-analyze verify complains: $verify"
    # Removed as board.md says, from a root of its own where it was copied
    # as above: no file of it is left, and no folder of its own.
    scratch=$x/removal
    mkdir -p "$scratch$prefix"
    cp -r "$x/$name/." "$scratch$prefix/"
    run_removal "$scratch"
    left=$(find "$scratch" \( ! -type d -o -name '*tof*' \) -printf '%P\n')
    [ -z "$left" ] || fail "${tarball##*/}: board.md's removal leaves behind:"$'\n'"$left"
    echo "${tarball##*/}: $(grep -c . <<<"$listing") files as board.md lists them, unit verified, removal leaves nothing"
}

for arch in "${archs[@]}"; do
    static_check "$arch"
done
echo "25-static: ok"
