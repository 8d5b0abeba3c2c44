# Debian packages from the machine's apt mirror (scripts/system/apt-mirror.sh),
# verified from the archive's signature down. Source it, do not run it; it
# needs curl, gpgv, xz-utils and debian-archive-keyring. Shared by
# build-image.sh and scripts/soc/.
#
# archive_index MIRROR SUITE ARCH DIR
#     Fetches SUITE's InRelease, verifies it with gpgv against Debian's
#     archive keyring (gpgv's words shown when it fails), refuses a Release
#     whose Codename and Suite are both other than SUITE (a signed index of
#     another release), then main/binary-ARCH/Packages.xz, checked against the
#     SHA256 that the Release names (an earlier copy in DIR whose hash still
#     matches is kept). Leaves DIR/Release and DIR/Packages. On failure it
#     says why on standard error and returns 1.
# archive_field DIR PACKAGE FIELD
#     Prints FIELD of PACKAGE's stanza in DIR/Packages (nothing if absent).
# archive_deb MIRROR DIR PACKAGE OUT
#     Fetches PACKAGE's .deb as DIR/Packages names it into the file OUT and
#     checks its SHA256 against the index; returns 1 with a message if not.
# archive_kernel DIR META
#     Prints the versioned kernel package (linux-image-6.1.0-NN-FLAVOUR,
#     linux-image-6.12.NNN+deb13-FLAVOUR) that
#     the meta package META (linux-image-FLAVOUR) depends on in DIR/Packages.
# archive_current DIR PACKAGE
#     Prints "NAME VERSION": what DIR/Packages has for a pinned PACKAGE now.
#     A point release removes the old versioned kernel package; for such a
#     one NAME is its successor, as its flavour's meta package names it.
#     Returns 1 with a message if the index has neither.

archive_index() {
    local fd rc=0
    mkdir -p "$4"
    # One writer at a time: build-image.sh and kit.sh keep the same index,
    # and other runs may refresh it meanwhile. Each file is put in place
    # whole, so a reader sees the old index or the new one.
    exec {fd}>"$4.lock"
    flock -w 900 "$fd" || { echo "archive: another run held $4.lock for 15 minutes" >&2; exec {fd}>&-; return 1; }
    archive_index_locked "$@" || rc=$?
    exec {fd}>&-
    return "$rc"
}
archive_index_locked() {
    local mirror=$1 suite=$2 arch=$3 dir=$4 want codename named
    rm -f "$dir/Release.new"
    curl -fsS --max-time 60 -o "$dir/InRelease.new" "$mirror/dists/$suite/InRelease" ||
        { echo "archive: cannot fetch $suite's InRelease from the mirror" >&2; return 1; }
    # gpgv speaks on standard error even when all is well: kept for a failure.
    if ! gpgv --keyring /usr/share/keyrings/debian-archive-keyring.gpg --output "$dir/Release.new" \
        "$dir/InRelease.new" 2>"$dir/gpgv.log"; then
        echo "archive: $suite's InRelease does not verify:" >&2
        sed 's/^/    /' "$dir/gpgv.log" >&2
        return 1
    fi
    codename=$(sed -n 's/^Codename: *//p' "$dir/Release.new")
    named=$(sed -n 's/^Suite: *//p' "$dir/Release.new")
    [ "$codename" = "$suite" ] || [ "$named" = "$suite" ] ||
        { echo "archive: the mirror's $suite/InRelease is the Release of '$codename' ($named), not of $suite" >&2
          return 1; }
    mv "$dir/Release.new" "$dir/Release"
    rm -f "$dir/InRelease.new"
    want=$(awk -v f="main/binary-$arch/Packages.xz" '/^SHA256:/ {s = 1; next} /^[^ ]/ {s = 0}
        s && $3 == f {print $1}' "$dir/Release")
    [ -n "$want" ] || { echo "archive: the Release names no main/binary-$arch/Packages.xz" >&2; return 1; }
    if [ ! -f "$dir/Packages.xz" ] || [ "$(sha256sum <"$dir/Packages.xz" | cut -d' ' -f1)" != "$want" ]; then
        curl -fsS --max-time 300 -o "$dir/Packages.xz.new" "$mirror/dists/$suite/main/binary-$arch/Packages.xz" ||
            { echo "archive: cannot fetch the $arch package index" >&2; return 1; }
        [ "$(sha256sum <"$dir/Packages.xz.new" | cut -d' ' -f1)" = "$want" ] ||
            { echo "archive: the $arch package index does not match its Release" >&2; return 1; }
        mv "$dir/Packages.xz.new" "$dir/Packages.xz"
    fi
    xz -dc "$dir/Packages.xz" >"$dir/Packages.new" && mv "$dir/Packages.new" "$dir/Packages"
}

archive_field() {
    awk -v p="$2" -v f="$3:" '
        /^Package:/ {inside = ($2 == p)} inside && $1 == f {sub(/^[^ ]+ /, ""); print; exit}' "$1/Packages"
}

archive_deb() {
    local mirror=$1 dir=$2 pkg=$3 out=$4 filename sha
    filename=$(archive_field "$dir" "$pkg" Filename)
    sha=$(archive_field "$dir" "$pkg" SHA256)
    [ -n "$filename" ] && [ -n "$sha" ] || { echo "archive: no $pkg in the index" >&2; return 1; }
    curl -fsS --max-time 600 -o "$out" "$mirror/$filename" ||
        { echo "archive: cannot fetch $filename" >&2; return 1; }
    [ "$(sha256sum <"$out" | cut -d' ' -f1)" = "$sha" ] ||
        { echo "archive: $filename does not match the index" >&2; return 1; }
}

archive_kernel() {
    archive_field "$1" "$2" Depends | tr ',' '\n' | sed -n '/^ *linux-image-/{s/^ *\([^ ]*\).*/\1/p;q}'
}

archive_current() {
    local dir=$1 pkg=$2 version
    version=$(archive_field "$dir" "$pkg" Version)
    # linux-image-6.1.0-50-armmp (Debian 12), linux-image-6.12.117+deb13-armmp (13)
    if [ -z "$version" ] && [[ $pkg =~ ^linux-image-[0-9][^-]*(-[0-9]+)?-(.+)$ ]]; then
        pkg=$(archive_kernel "$dir" "linux-image-${BASH_REMATCH[2]}")
        [ -z "$pkg" ] || version=$(archive_field "$dir" "$pkg" Version)
    fi
    [ -n "$version" ] || { echo "archive: the index has no $2 and nothing that replaces it" >&2; return 1; }
    echo "$pkg $version"
}
