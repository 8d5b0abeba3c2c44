#!/bin/bash
# Runs inside the booted Debian 13 armhf guest, as root over ssh, one phase
# at a time (scripts/system/upgrade.sh serves http://10.0.2.100/apt and
# points it at another repository before each): the user's way from a
# signed apt repository to 1.0.0, the upgrade to this release and the purge.
#
#   /tof/upgrade refused   README.md's recipe (/tof/apt-recipe.sh) adds the
#                          repository; its Release is signed by another key:
#                          apt refuses it, nothing is installed
#   /tof/upgrade install   1.0.0 from it (apt-get install tof-poll
#                          tof-poll-mqtt), verified; the user's settings in
#                          /etc/tof-poll-mqtt.conf, both services enabled,
#                          the bridge publishing to a broker in the guest
#   /tof/upgrade upgrade   apt-get upgrade to this release: no conffile
#                          prompt, the settings kept, both services running
#                          the new binaries, 1.0.0's journal drop-in name
#                          gone, the NODE kept (by a bridge started midway,
#                          unpacked but not configured, too), Home
#                          Assistant's configs migrated on the broker
#   /tof/upgrade purge     apt-get purge of both: nothing of them left, and
#                          nothing of the bridge retained on the broker
#
# One "upgrade: ..." line per step; results in /tof-out/upgrade (apt's
# output of each step, everything the broker carried).
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive
out=/tof-out/upgrade
mkdir -p "$out"
phase=${1:-}
say() { echo "upgrade: $*"; }
fail() {
    say "FAIL $phase: $*"
    # What the two services and systemd said, for the results.
    { systemctl status --no-pager tof-poll tof-poll-mqtt
      journalctl -b --no-pager -o short-monotonic -u tof-poll -u tof-poll-mqtt; } \
        >"$out/services-$phase.txt" 2>&1 || true
    exit 1
}
trap 'fail "command failed (line $LINENO)"' ERR
wait_for() {
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt "$until" ] || return 1
        sleep 0.5
    done
}
old_version=1.0.0
node=$(hostname)
port=18831
pass='upgrade pass 1'
mq=(-h 127.0.0.1 -p "$port" -u tof -P "$pass")
sub=$out/broker.txt
prop() { systemctl show -p "$2" --value "$1"; }
# version_of PKG: its version when installed, else nothing.
version_of() { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'; }
# lines_since N: the broker's messages from line N on, "TIME RETAIN TOPIC PAYLOAD".
lines_since() { tail -n +"$1" "$sub"; }
# shellcheck source=guest-lib.sh
. /tof/lib
# retained_under TOPIC...: what the broker holds retained under TOPIC now,
# "TOPIC PAYLOAD" a line; fails when the broker could not be asked.
retained_under() {
    local args=() t
    for t in "$@"; do args+=(-t "$t"); done
    retained 3 "${mq[@]}" "${args[@]}" -F '%t %p'
}

case $phase in
refused)
    # The host-side checks left tof-poll removed, not purged: purged, so that
    # the repository's is a first install. The guest has no way out:
    # Debian's own sources are set aside, the repository is the only one apt
    # asks.
    dpkg -P tof-poll tof-poll-mqtt >"$out/purge-before.log" 2>&1 || { cat "$out/purge-before.log"; fail "dpkg -P"; }
    mkdir -p /tof-out/apt-sources
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
        [ ! -e "$f" ] || mv "$f" /tof-out/apt-sources/
    done
    # The recipe as README.md gives it, run as root: sudo as itself, and
    # curl (not in this guest) by apt's own downloader.
    mkdir -p /tof/bin
    printf '#!/bin/sh\nexec "$@"\n' >/tof/bin/sudo
    cat >/tof/bin/curl <<'EOF'
#!/bin/sh
# curl -fsSLo FILE URL, by apt-helper.
while [ $# -gt 0 ]; do
    case $1 in -*o) file=$2; shift 2 ;; -*) shift ;; *) url=$1; shift ;; esac
done
exec /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$url" "$file"
EOF
    chmod 0755 /tof/bin/sudo /tof/bin/curl
    PATH=/tof/bin:$PATH bash -euo pipefail /tof/apt-recipe.sh >"$out/recipe.log" 2>&1 ||
        { cat "$out/recipe.log"; fail "README.md's recipe"; }
    src=/etc/apt/sources.list.d/tof-poll.sources
    [ -f "$src" ] && [ -s /etc/apt/keyrings/tof-poll.asc ] || fail "the recipe made no $src and key"
    grep -qx 'Suites: trixie' "$src" || fail "$src: $(tr '\n' '|' <"$src")"
    cp "$src" "$out/"
    rc=0
    apt-get update >"$out/update-forged.log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || fail "apt-get update took a Release signed by another key"
    grep -q 'is not signed' "$out/update-forged.log" ||
        fail "apt-get update failed, but not on the signature: $(tail -n 3 "$out/update-forged.log" | tr '\n' '|')"
    if apt-get install -y tof-poll tof-poll-mqtt >"$out/install-forged.log" 2>&1; then
        fail "apt-get install installed from a repository signed by another key"
    fi
    [ -z "$(version_of tof-poll)$(version_of tof-poll-mqtt)" ] || fail "installed: $(version_of tof-poll)"
    say "refused: ok (a Release signed by another key: $(grep -m1 -o 'The repository .* is not signed' "$out/update-forged.log"); nothing installed)"
    ;;
install)
    apt-get update >"$out/update-old.log" 2>&1 || { cat "$out/update-old.log"; fail "apt-get update"; }
    apt-get install -y -o Dpkg::Use-Pty=0 tof-poll tof-poll-mqtt >"$out/install.log" 2>&1 ||
        { cat "$out/install.log"; fail "apt-get install tof-poll tof-poll-mqtt"; }
    sed 's/^/  | /' "$out/install.log"
    for p in tof-poll tof-poll-mqtt; do
        [ "$(version_of "$p")" = "$old_version" ] || fail "$p is at $(version_of "$p"), not $old_version"
    done
    bad=$(dpkg --verify tof-poll tof-poll-mqtt || true)
    [ -z "$bad" ] || fail "dpkg --verify: $bad"
    # What unattended-upgrades' Origins-Pattern line (docs/board.md) matches.
    policy=$(apt-cache policy)
    [[ $policy == *"o=tof-poll,n=trixie,l=tof-poll,c=main"* ]] || fail "apt-cache policy: $policy"
    say "install: ok ($old_version of both from the repository, verified by dpkg; origin tof-poll, codename trixie)"

    # A broker of the guest's own, with a password, and a subscriber that
    # keeps every message it carries.
    mosquitto_passwd -b -c /tof/upgrade-passwd tof "$pass" >/dev/null
    chmod 0644 /tof/upgrade-passwd
    printf '%s\n' "listener $port 127.0.0.1" 'allow_anonymous false' 'password_file /tof/upgrade-passwd' \
        'persistence false' >/tof/upgrade-mosquitto.conf
    systemd-run --quiet --unit=tof-upgrade-broker mosquitto -c /tof/upgrade-mosquitto.conf
    wait_for 15 mosquitto_pub "${mq[@]}" -t tof-test/up -m up 2>/dev/null || fail "no broker on port $port"
    # A script, so that systemd reads no specifiers (%U, %t) in its command.
    printf '#!/bin/sh\nexec mosquitto_sub %s -t "tof/#" -t "homeassistant/#" -F "%%U %%r %%t %%p" >%s\n' \
        "-h 127.0.0.1 -p $port -u tof -P '$pass'" "$sub" >/tof/upgrade-sub
    chmod 0755 /tof/upgrade-sub
    systemd-run --quiet --unit=tof-upgrade-sub /tof/upgrade-sub
    sleep 1
    # The user's settings: the broker, a user, a longer expiry; NODE left
    # to its default, the host name.
    conf=/etc/tof-poll-mqtt.conf
    sed -i -e 's/^#BROKER_HOST=.*/BROKER_HOST=127.0.0.1/' -e "s/^#BROKER_PORT=.*/BROKER_PORT=$port/" \
        -e 's/^#USERNAME=.*/USERNAME=tof/' -e 's/^#EXPIRE_AFTER=.*/EXPIRE_AFTER=45/' "$conf"
    printf '%s\n' "$pass" >/etc/tof-poll-mqtt.password
    sha256sum "$conf" /etc/tof-poll-mqtt.password >/tof/upgrade-settings.sha256
    systemctl enable --now tof-poll tof-poll-mqtt >"$out/enable.log" 2>&1 ||
        { cat "$out/enable.log"; fail "systemctl enable --now tof-poll tof-poll-mqtt"; }
    online() { grep -q " tof/$node/status online\$" "$sub"; }
    wait_for 30 online || fail "no online from 1.0.0's bridge: $(journalctl -u tof-poll-mqtt -o cat | tail -n 3 | tr '\n' '|')"
    old_configs() {
        local held
        held=$(retained_under "homeassistant/sensor/tof_poll_$node/+/config") && [ "$(grep -c . <<<"$held")" -eq 2 ]
    }
    wait_for 20 old_configs ||
        fail "1.0.0's two discovery configs are not retained: $(retained_under 'homeassistant/#' 2>&1)"
    readings() { [ "$(grep -c " tof/$node/0x[25]0 [0-9]" "$sub")" -ge 4 ]; }
    wait_for 30 readings || fail "no readings from 1.0.0's bridge"
    say "install: 1.0.0 set up ($conf edited, both services enabled and running, NODE $node: $(grep -c " tof/$node/0x" "$sub") readings published, two retained configs)"
    ;;
upgrade)
    for u in tof-poll tof-poll-mqtt; do echo "$u $(prop $u InvocationID)"; done >/tof/upgrade-runs
    mark=$(($(wc -l <"$sub") + 1))
    apt-get update >"$out/update-new.log" 2>&1 || { cat "$out/update-new.log"; fail "apt-get update"; }
    # Midway: the new bridge started after the unpack, before its package is
    # configured, as tof-poll's postinst, a port that returns or a reboot
    # starts it. It must find the kept NODE already. dpkg's post-invoke
    # hook, after the run that unpacked it; the start limit's count starts
    # anew for it, as this start is the check's own.
    cat >/tof/upgrade-midway <<EOF
#!/bin/sh
[ "\$(dpkg-query -W -f='\${Status}' tof-poll-mqtt)" = "install ok unpacked" ] || exit 0
[ ! -e $out/midway.txt ] || exit 0
systemctl reset-failed tof-poll-mqtt 2>/dev/null || true
systemctl daemon-reload
systemctl restart tof-poll-mqtt
id=\$(systemctl show -p InvocationID --value tof-poll-mqtt)
for _ in \$(seq 60); do
    journalctl -b -o cat _SYSTEMD_INVOCATION_ID=\$id >$out/midway.txt 2>&1
    ! grep -q ' connected to ' $out/midway.txt || exit 0
    sleep 0.5
done
EOF
    chmod 0755 /tof/upgrade-midway
    echo 'post-invoke=/tof/upgrade-midway' >/etc/dpkg/dpkg.cfg.d/tof-upgrade-midway
    rc=0
    apt-get upgrade -y -o Dpkg::Use-Pty=0 </dev/null >"$out/upgrade.log" 2>&1 || rc=$?
    rm -f /etc/dpkg/dpkg.cfg.d/tof-upgrade-midway
    sed 's/^/  | /' "$out/upgrade.log"
    [ "$rc" -eq 0 ] || fail "apt-get upgrade exited with $rc"
    new=$(apt-cache policy tof-poll | sed -n 's/^ *Candidate: //p')
    [ "$new" != "$old_version" ] || fail "apt-get upgrade left tof-poll at $old_version"
    for p in tof-poll tof-poll-mqtt; do
        [ "$(version_of "$p")" = "$new" ] || fail "$p is at $(version_of "$p") after the upgrade, not $new (held back?)"
    done
    # The user's settings: no prompt, no copy beside them, the same bytes.
    ! grep -q "Configuration file '/etc/tof-poll-mqtt" "$out/upgrade.log" || fail "dpkg asked about a conffile"
    left=$(ls /etc/tof-poll-mqtt.*.dpkg-* 2>/dev/null || true)
    [ -z "$left" ] || fail "dpkg left $left"
    sha256sum -c --quiet /tof/upgrade-settings.sha256 || fail "the user's settings changed"
    # Both services: a new run, of the new binary.
    while read -r u was; do
        running() { [ "$(prop "$1" ActiveState)" = active ] && [ "$(prop "$1" InvocationID)" != "$2" ]; }
        wait_for 30 running "$u" "$was" || fail "$u: $(prop "$u" ActiveState), not a new run"
        pid=$(prop "$u" MainPID)
        bin=/usr/bin/tof_poll
        [ "$u" = tof-poll ] || bin=/usr/bin/tof_mqtt
        [ "$(readlink "/proc/$pid/exe")" = "$bin" ] && cmp -s "/proc/$pid/exe" "$bin" ||
            fail "$u runs $(readlink "/proc/$pid/exe"), not the new $bin"
    done </tof/upgrade-runs
    # 1.0.0's journal drop-in by its older name (tof-poll.conf) is gone: one drop-in.
    dropins=$(ls /usr/lib/systemd/journald@tof-poll.conf.d/)
    [ "$dropins" = 00-tof-poll.conf ] || fail "the namespace's drop-ins: $dropins"
    news=$(zcat /usr/share/doc/tof-poll-mqtt/NEWS.Debian.gz 2>&1 || true)
    grep -qF "tof-poll ($new)" <<<"$news" ||
        fail "no NEWS entry for $new (apt-listchanges shows it)"
    [ -f "$out/midway.txt" ] || fail "the bridge was not started midway (no unpacked tof-poll-mqtt after a dpkg run)"
    grep -q " connected to .* as $node\$" "$out/midway.txt" ||
        fail "the bridge started midway, unpacked: $(tr '\n' '|' <"$out/midway.txt"), not connected as $node"
    say "upgrade: ok ($old_version to $new by apt-get upgrade: no conffile prompt, the settings kept, both services running the new binaries, one journal drop-in, the NEWS entry)"

    # The bridge under its old NODE: online again and readings, no other node.
    # shellcheck disable=SC2317  # called by wait_for
    back() { [ "$(lines_since "$mark" | grep -c " tof/$node/status online\$")" -ge 1 ] &&
        [ "$(lines_since "$mark" | grep -c " tof/$node/0x[25]0 [0-9]")" -ge 2 ]; }
    wait_for 30 back || fail "no online and readings under tof/$node/ after the upgrade: $(lines_since "$mark" | head -n 5 | tr '\n' '|')"
    others=$(lines_since "$mark" | awk -v n="$node" '$3 ~ /^tof\/[^\/]+\/(status|0x[0-9a-f]+)$/ && $3 !~ "^tof/" n "/" {print $3}' | sort -u)
    [ -z "$others" ] || fail "the new bridge published under another NODE: $others"
    say "upgrade: NODE kept ($node: online and readings on tof/$node/)"

    # Home Assistant's migration on the broker: migrate on each old config,
    # then the device config, then each old config emptied.
    # shellcheck disable=SC2317
    migrated() {
        local old new
        old=$(retained_under "homeassistant/sensor/tof_poll_$node/+/config") &&
            new=$(retained_under 'homeassistant/device/+/config') && [ -z "$old" ] && [ -n "$new" ]
    }
    wait_for 30 migrated ||
        fail "after the upgrade the broker holds: $(retained_under "homeassistant/#" 2>&1 | cut -c1-200 | tr "\n" "|")"
    order=$(lines_since "$mark" | awk -v n="$node" '
        $3 ~ "^homeassistant/sensor/tof_poll_" n "/0x[25]0/config$" {
            p = $0; sub(/^[^ ]* [^ ]* [^ ]* ?/, "", p); gsub(/ /, "", p)
            if (p == "{\"migrate_discovery\":true}") print "migrate"; else if (p == "") print "empty"; else print "config" }
        $3 ~ /^homeassistant\/device\/[^\/]*\/config$/ {print "device"}' | uniq | tr '\n' ' ')
    [[ $order == "migrate device empty "* ]] || fail "the migration's messages came as: $order"
    device=$(retained_under 'homeassistant/device/+/config') || fail "the broker not asked for the device config"
    for id in "tof_poll_${node}_0x50" "tof_poll_${node}_0x20"; do
        [[ $device == *"\"$id\""* ]] || fail "the device config lacks 1.0.0's unique_id $id: ${device:0:300}"
    done
    say "upgrade: Home Assistant's configs migrated (migrate, device config ${device%% *}, old configs emptied; 1.0.0's unique_ids kept)"
    ;;
purge)
    dpkg -L tof-poll tof-poll-mqtt | sort -u | while read -r f; do [ -d "$f" ] || echo "$f"; done >/tof/upgrade-files
    apt-get purge -y tof-poll tof-poll-mqtt >"$out/purge.log" 2>&1 || { cat "$out/purge.log"; fail "apt-get purge"; }
    for p in tof-poll tof-poll-mqtt; do
        st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
        [ -z "$st" ] || [ "$st" = "unknown ok not-installed" ] || fail "$p: dpkg says $st"
    done
    # The namespace's journald would write its folder again when it stops.
    [ "$(prop systemd-journald@tof-poll.service ActiveState)" != active ] ||
        fail "the namespace's journald (systemd-journald@tof-poll) still runs after the purge"
    left=$(
        while read -r f; do [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"; done </tof/upgrade-files
        ls -d /var/lib/dpkg/info/tof-poll.* /var/lib/dpkg/info/tof-poll-mqtt.* /etc/tof-poll-mqtt.* \
            /run/log/journal/*.tof-poll /var/log/journal/*.tof-poll /var/lib/tof-poll-mqtt \
            /var/lib/private/tof-poll-mqtt /var/lib/tof-poll-mqtt-* /etc/systemd/system/*.wants/tof-poll*.service \
            2>/dev/null || true
    )
    [ -z "$left" ] || fail "the purge left: $(tr '\n' ' ' <<<"$left")"
    held=$(retained_under 'tof/#' 'homeassistant/#') || fail "the broker not asked what it holds after the purge"
    [ -z "$held" ] || fail "the broker still holds, retained: $(cut -c1-200 <<<"$held" | tr '\n' '|')"
    systemctl stop tof-upgrade-sub tof-upgrade-broker
    say "purge: ok (nothing of either package left: files, dpkg's lists, settings, journal folders, state folder, enable links; nothing retained on the broker)"
    ;;
*) fail "usage: /tof/upgrade refused|install|upgrade|purge" ;;
esac
