#!/usr/bin/env bash
# Prints the Debian mirror that this machine's apt is configured with, for
# building the guest image from the same place:
#
#   scripts/system/apt-mirror.sh SUITE
#
# Reads /etc/apt/sources.list, /etc/apt/sources.list.d/*.list and *.sources
# (one-line and deb822 formats), and prints the first `deb` URI with the
# component main whose SUITE/InRelease verifies against Debian's archive
# keyring. No host name is written anywhere: it comes from apt's sources.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SUITE" >&2; exit 2; }
suite=$1
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || { echo "error: $keyring is missing (debian-archive-keyring)" >&2; exit 1; }

# Candidate URIs, in apt's order, without duplicates.
candidates() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        # deb [options] URI SUITE COMPONENT...
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
            awk '$1 == "deb" && NF >= 4 { for (i = 4; i <= NF; i++) if ($i == "main") { print $2; break } }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        # Stanzas separated by empty lines; keys are case-insensitive.
        awk 'function flush() {
                 if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && enabled !~ /^no$/)
                     print uris
                 types = uris = comps = enabled = ""
             }
             /^[ \t]*#/ { next }
             /^[ \t]*$/ { flush(); next }
             { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
               if (key == "types") types = $0; else if (key == "uris") uris = $0
               else if (key == "components") comps = $0; else if (key == "enabled") enabled = tolower($0) }
             END { flush() }' "$f" | tr ' ' '\n'
    done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while read -r uri; do
    [ -n "$uri" ] || continue
    case $uri in http://* | https://*) ;; *) continue ;; esac
    uri=${uri%/}
    curl -fsS --max-time 30 -o "$work/InRelease" "$uri/dists/$suite/InRelease" 2>/dev/null || continue
    if gpgv --keyring "$keyring" "$work/InRelease" >/dev/null 2>"$work/gpgv.log"; then
        echo "$uri"
        exit 0
    fi
    # A source whose index does not verify: say why, then try the next.
    echo "apt-mirror: $uri: $suite's InRelease does not verify:" >&2
    sed 's/^/    /' "$work/gpgv.log" >&2
done < <(candidates | awk '!seen[$0]++')
echo "error: no apt source of this machine serves a signed Debian '$suite' with main" >&2
exit 1
