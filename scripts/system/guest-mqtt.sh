# shellcheck shell=bash disable=SC2154,SC2034  # inv, out, step...: shared with guest-checks.sh
# The MQTT bridge, live: sourced by guest-checks.sh (its say, fail, wait_for,
# prop, new_run_reads) with the service running on the PL011 and its
# invocation in inv. Installs the package tof-poll-mqtt (/tof/$MQTT_DEB),
# starts a mosquitto of its own on 127.0.0.1 with a password, names it in
# /etc/tof-poll-mqtt.conf and the password in /etc/tof-poll-mqtt.password,
# enables the bridge and checks the whole chain: the service, its journal
# namespace, the bridge (a dynamic user, the password only as a credential),
# the broker, mosquitto_sub; the node it chose and kept in its state folder.
# Then the port's loss: the service stops, the bridge stops with it and
# publishes offline; the port's return starts both again. Measures the
# bridge's exposure (systemd-analyze security), checks that of the journals it
# sees the namespace's only, and the latency from the journal entry to the
# subscriber; with ARMHF_MQTT (the arm64 stage) runs the armhf bridge on this
# 64-bit kernel (guest-mqtt-compat.sh). At the end the bridge's package is
# purged (its state folder with it) and the broker stopped, the service runs
# as before, its invocation in inv.
#
# Figures (in $out/figures): mqtt_exposure, mqtt_latency_median_ms and
# mqtt_latency_max_ms (journal entry to mosquitto_sub, both on the guest's
# clock).

if [ "$MODE" = peer ]; then
    say "mqtt: skipped (the chain is checked with the readings of tof_sim)"
    return 0
fi
mqtt_port=18830
mqtt_node=  # the one the bridge chooses and keeps
mqtt_pass='guest pass 1'
mqtt_dir=$out/mqtt
mkdir -p "$mqtt_dir"
bprop() { systemctl show -p "$1" --value tof-poll-mqtt.service; }
bridge_is() { [ "$(bprop ActiveState)" = "$1" ]; }
# status_is WORD: the last message on the bridge's status topic is WORD.
status_is() {
    [ "$(awk -v t="tof/$mqtt_node/status" '$3 == t {s = $4} END {print s}' "$mqtt_dir/sub.txt")" = "$1" ]
}
# states: "SECONDS SENSOR MM" for each state message mosquitto_sub got.
states() {
    awk -v p="tof/$mqtt_node/" 'index($3, p) == 1 && $3 ~ /\/0x[0-9a-f]+$/ {
        n = split($3, a, "/"); print $1, a[n], $4 }' "$mqtt_dir/sub.txt"
}
has_states() { [ "$(states | wc -l)" -ge "$1" ]; }

step="mqtt install"
if ! command -v mosquitto >/dev/null || ! command -v mosquitto_sub >/dev/null; then
    fail "the guest image has no mosquitto and mosquitto-clients"
fi
apt-get install -y -q "/tof/$MQTT_DEB" >"$mqtt_dir/install.log" 2>&1 ||
    { tail -n 20 "$mqtt_dir/install.log"; fail "apt-get install ./$MQTT_DEB"; }
[ "$(systemctl is-enabled tof-poll-mqtt 2>&1)" = disabled ] ||
    fail "installing enabled the bridge: $(systemctl is-enabled tof-poll-mqtt 2>&1)"
bridge_is inactive || fail "installing started the bridge: $(bprop ActiveState)"
[ "$(stat -c '%a %U' /etc/tof-poll-mqtt.password)" = "600 root" ] ||
    fail "/etc/tof-poll-mqtt.password is $(stat -c '%a %U' /etc/tof-poll-mqtt.password)"
say "mqtt install: ok (not enabled, not started)"

# A broker of the test's own, whatever the image's mosquitto.service does.
step="mqtt broker"
mosquitto_passwd -b -c "$mqtt_dir/passwd" tof "$mqtt_pass" >/dev/null
chmod 644 "$mqtt_dir/passwd"
cat >"$mqtt_dir/mosquitto.conf" <<EOF
listener $mqtt_port 127.0.0.1
allow_anonymous false
password_file $mqtt_dir/passwd
persistence false
log_dest syslog
EOF
systemd-run --quiet --unit=tof-test-broker mosquitto -c "$mqtt_dir/mosquitto.conf"
broker_up() { mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -u tof -P "$mqtt_pass" -t tof-test/up -m up 2>/dev/null; }
wait_for 15 broker_up || fail "mosquitto did not start on 127.0.0.1:$mqtt_port"
# %U: the arrival time, to the nanosecond, on the guest's clock.
setsid mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -u tof -P "$mqtt_pass" -t 'tof/#' -t 'homeassistant/#' \
    -F '%U %r %t %p' >"$mqtt_dir/sub.txt" 2>"$mqtt_dir/sub.err" &
sub_pid=$!
sleep 1
say "mqtt broker: ok (127.0.0.1:$mqtt_port, a password)"

step="mqtt chain"
# NODE unset: the bridge chooses one and keeps it in its state folder.
cat >/etc/tof-poll-mqtt.conf <<EOF
BROKER_HOST=127.0.0.1
BROKER_PORT=$mqtt_port
USERNAME=tof
EOF
printf '%s\n' "$mqtt_pass" >/etc/tof-poll-mqtt.password
systemctl enable --now tof-poll-mqtt >"$mqtt_dir/enable.log" 2>&1 ||
    { cat "$mqtt_dir/enable.log"; fail "systemctl enable --now tof-poll-mqtt"; }
wait_for 15 test -s /var/lib/tof-poll-mqtt/node ||
    fail "no node kept in /var/lib/tof-poll-mqtt: $(journalctl -u tof-poll-mqtt --no-pager -o cat | tail -n 5 | tr '\n' '|')"
mqtt_node=$(cat /var/lib/tof-poll-mqtt/node)
[[ $mqtt_node =~ ^[A-Za-z0-9_-]+-[0-9a-f]{6}$ ]] || fail "the node kept is '$mqtt_node'"
wait_for 15 status_is online ||
    fail "no online from the bridge: $(bprop ActiveState); $(journalctl -u tof-poll-mqtt --no-pager -o cat | tail -n 5 | tr '\n' '|')"
wait_for 30 has_states 10 || fail "fewer than 10 state messages: $(states | head -n 3 | tr '\n' '|')"
bpid=$(bprop MainPID)
uid=$(awk '/^Uid:/ {print $2}' "/proc/$bpid/status")
if [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ]; then fail "the bridge runs as uid $uid, not a dynamic user"; fi
for p in "$bpid" $(cat "/proc/$bpid/task/"*/children 2>/dev/null); do
    # Captured first: grep -q on a pipe could end it early (SIGPIPE under
    # pipefail), which would read as "not found".
    cmdline=$(tr '\0' ' ' <"/proc/$p/cmdline")
    [[ $cmdline != *"$mqtt_pass"* ]] || fail "the password is on the command line of $cmdline"
done
! grep -qF "$mqtt_pass" /lib/systemd/system/tof-poll-mqtt.service /etc/tof-poll-mqtt.conf ||
    fail "the password is in the unit or the settings"
# The device config, and the health (its diagnostics) fed by the journal.
config=$(awk -v t="homeassistant/device/tof_poll_$mqtt_node/config" '$3 == t {$1 = $2 = $3 = ""; print; exit}' \
    "$mqtt_dir/sub.txt")
for key in '"state_topic":"tof/'"$mqtt_node"'/0x50"' '"state_topic":"tof/'"$mqtt_node"'/0x20"' \
    '"device_class":"distance"' '"unit_of_measurement":"mm"' '"topic":"tof/'"$mqtt_node"'/status"' \
    '"entity_category":"diagnostic"' '"value_template":"{{ value_json.polls_missed_0x50 }}"'; do
    [[ $config == *"$key"* ]] || fail "the device config lacks $key: $config"
done
health_read() { awk -v t="tof/$mqtt_node/health" '$3 == t && $0 ~ /"last_reading":"/ {h = $0} END {print h}' "$mqtt_dir/sub.txt"; }
health_seen() { [ -n "$(health_read)" ]; }
wait_for 15 health_seen || fail "no health with a reading's time: $(grep -F /health "$mqtt_dir/sub.txt" | tail -n 1)"
[[ $(health_read) =~ \"polls_missed_0x50\":[0-9]+, ]] || fail "no polls_missed_0x50 in the health: $(health_read)"
# Every state message is a reading of the service's journal, in the journal's
# order: the bridge's sequence is a run of the journal's, from the bridge's start.
states >"$mqtt_dir/states.txt"
n_sent=$(wc -l <"$mqtt_dir/states.txt")
[ "$n_sent" -gt 0 ] || fail "no state messages to find in the journal"
# The bridge read each of them from the journal before this read: one with
# fewer readings is a journal caught mid-write, read again.
journal --least "$n_sent" --counting ': Tof id:0x[0-9a-f]* dist:[0-9]*mm' \
    --namespace=tof-poll -u tof-poll -o short-unix --since "$(bprop ExecMainStartTimestamp)" |
    sed -n 's/^\([0-9.]*\) [^ ]* [^ ]*: Tof id:\(0x[0-9a-f]*\) dist:\([0-9]*\)mm.*$/\1 \2 \3/p' >"$mqtt_dir/journal.txt" ||
    fail "the journal since the bridge's start does not hold the $n_sent readings it sent (journal.txt: $(wc -l <"$mqtt_dir/journal.txt") readings)"
# The latency of each message in ms, once its run is found in the journal.
# (FILENAME, not NR == FNR: that holds all through the second file when the
# first is empty.)
awk '
    FILENAME == ARGV[1] { jt[FNR] = $1; jr[FNR] = $2 " " $3; nj = FNR; next }
    { st[FNR] = $1; sr[FNR] = $2 " " $3; ns = FNR }
    END {
        for (s = 1; s <= nj; s++) {
            ok = 1
            for (i = 1; i <= ns && ok; i++) if (jr[s + i - 1] != sr[i]) ok = 0
            if (ok) break
        }
        if (!ok) exit 1
        for (i = 1; i <= ns; i++) printf "%.1f\n", (st[i] - jt[s + i - 1]) * 1000
    }' "$mqtt_dir/journal.txt" "$mqtt_dir/states.txt" | sort -n >"$mqtt_dir/latency.txt" ||
    fail "the state messages are not the journal's readings in order: $(head -n 3 "$mqtt_dir/states.txt" | tr '\n' '|') vs $(tail -n 3 "$mqtt_dir/journal.txt" | tr '\n' '|')"
n_states=$(wc -l <"$mqtt_dir/latency.txt")
[ "$n_states" -eq "$n_sent" ] ||
    fail "latencies for $n_states of the $n_sent state messages found in the journal: $(head -n 3 "$mqtt_dir/latency.txt" | tr '\n' '|')"
lat_median=$(sed -n "$(((n_states + 1) / 2))p" "$mqtt_dir/latency.txt")
lat_max=$(tail -n 1 "$mqtt_dir/latency.txt")
echo "mqtt_latency_median_ms=$lat_median" >>"$out/figures"
echo "mqtt_latency_max_ms=$lat_max" >>"$out/figures"
say "mqtt chain: ok ($n_states readings from the journal to mosquitto_sub, in order; latency median $lat_median ms, max $lat_max ms)"

step="mqtt sandbox"
systemd-analyze security --no-pager tof-poll-mqtt.service >"$mqtt_dir/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for tof-poll-mqtt.service: \([0-9.]*\).*/\1/p' "$mqtt_dir/security.txt")
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure: $(tail -n 3 "$mqtt_dir/security.txt")"
awk -v e="$exposure" 'BEGIN {exit !(e < 2.0)}' ||
    { sed 's/^/  | /' "$mqtt_dir/security.txt"; fail "exposure $exposure, not below 2.0"; }
echo "mqtt_exposure=$exposure" >>"$out/figures"
# The bridge's view of the journals, through its own root: the namespace's
# folder, and no other (the system journal's is beside it here).
mid=$(cat /etc/machine-id)
[ -d "/run/log/journal/$mid" ] || [ -d "/var/log/journal/$mid" ] || fail "no system journal folder for $mid"
[ -d "/proc/$bpid/root/run/log/journal/$mid.tof-poll" ] || fail "the bridge does not see its namespace's journal"
seen=$(cd "/proc/$bpid/root" && find run/log var/log -mindepth 1 -maxdepth 2 ! -path '*/journal' | sort)
others=$(grep -vx -e "run/log/journal/$mid.tof-poll" -e "var/log/journal/$mid.tof-poll" <<<"$seen" || true)
[ -z "$others" ] || fail "the bridge sees in /run/log and /var/log: $(paste -sd' ' - <<<"$seen")"
seen=$(paste -sd' ' - <<<"$seen")
say "mqtt sandbox: ok (uid $uid; exposure $exposure, the items in ${mqtt_dir#/}/security.txt; of the journals it sees $seen only)"

# The armhf bridge on this 64-bit kernel (the arm64 stage).
if [ -n "${ARMHF_MQTT:-}" ]; then
    # shellcheck source=guest-mqtt-compat.sh
    . /tof/mqtt-compat
fi

# The port goes away: the service stops, the bridge with it, saying offline.
step="mqtt port loss"
udevadm trigger --action=remove --settle /sys/class/tty/ttyAMA0
wait_for 15 bridge_is inactive || fail "the bridge is $(bprop ActiveState) after the port's removal"
[ "$(bprop Result)" = success ] || fail "the bridge ended with $(bprop Result), status $(bprop ExecMainStatus)"
wait_for 5 status_is offline || fail "no offline from the bridge when the service stopped"
is_state inactive || fail "the service is $(prop ActiveState)"
say "mqtt port loss: ok (the service stopped, the bridge stopped with it and said offline)"

step="mqtt port return"
udevadm trigger --action=add --settle /sys/class/tty/ttyAMA0
wait_for 15 test -L /dev/serial0 || fail "/dev/serial0 did not come back"
new_run_reads "$inv"
wait_for 20 status_is online || fail "the bridge did not come back with the service: $(bprop ActiveState)"
before=$(states | wc -l)
wait_for 20 has_states $((before + 4)) || fail "no readings through the bridge after the port's return"
say "mqtt port return: ok (the bridge started with the service, readings flow)"

step="mqtt cleanup"
systemctl disable --now tof-poll-mqtt >/dev/null 2>&1
# By hand, as root and as the docs say: the unit's node and password.
forget_rc=0
tof_mqtt --forget </dev/null >"$mqtt_dir/forget.log" 2>&1 || forget_rc=$?
[ "$forget_rc" -eq 0 ] && grep -q "^cleared tof/$mqtt_node/status" "$mqtt_dir/forget.log" ||
    fail "tof_mqtt --forget by hand: status $forget_rc: $(tr '\n' '|' <"$mqtt_dir/forget.log")"
dpkg -r tof-poll-mqtt >"$mqtt_dir/remove.log" 2>&1 || { cat "$mqtt_dir/remove.log"; fail "dpkg -r tof-poll-mqtt"; }
# The removal keeps what the purge needs, the password in no copy: a second
# name of its file in /etc.
copies=$(grep -rlsF -- "$mqtt_pass" /var/lib /var/tmp /root || true)
[ -z "$copies" ] || fail "the removal left copies of the password: $(tr '\n' ' ' <<<"$copies")"
[ "$(stat -c %i /etc/tof-poll-mqtt.password.purge 2>/dev/null)" = "$(stat -c %i /etc/tof-poll-mqtt.password)" ] ||
    fail "the removal kept no second name of /etc/tof-poll-mqtt.password for the purge"
# A password changed after the removal, in place: the purge logs in with it.
mqtt_pass="$mqtt_pass again"
mosquitto_passwd -b "$mqtt_dir/passwd" tof "$mqtt_pass" >/dev/null 2>&1 || fail "mosquitto_passwd: a new password"
systemctl kill -s HUP tof-test-broker
wait_for 15 broker_up || fail "mosquitto did not take the new password"
printf '%s\n' "$mqtt_pass" >/etc/tof-poll-mqtt.password
dpkg -P tof-poll-mqtt >"$mqtt_dir/purge.log" 2>&1 || { cat "$mqtt_dir/purge.log"; fail "dpkg -P tof-poll-mqtt"; }
grep -q 'clearing this board' "$mqtt_dir/purge.log" && ! grep -q 'not cleared' "$mqtt_dir/purge.log" ||
    fail "the purge did not clear the board's messages: $(tr '\n' '|' <"$mqtt_dir/purge.log")"
[ ! -e /etc/tof-poll-mqtt.password.purge ] && [ ! -e /var/lib/tof-poll-mqtt-purge ] ||
    fail "the purge left what the removal kept for it"
# The purge cleared what the board left retained (tof_mqtt --forget).
retained 2 -h 127.0.0.1 -p "$mqtt_port" -u tof -P "$mqtt_pass" -t 'tof/#' -t 'homeassistant/#' -F '%t' \
    >"$mqtt_dir/retained.txt" || fail "the broker not asked what is retained after the purge"
[ ! -s "$mqtt_dir/retained.txt" ] || fail "retained after the purge: $(tr '\n' ' ' <"$mqtt_dir/retained.txt")"
if [ -e /var/lib/private/tof-poll-mqtt ] || [ -e /var/lib/tof-poll-mqtt ] || [ -L /var/lib/tof-poll-mqtt ]; then
    fail "the purge left the bridge's state folder"
fi
kill "$sub_pid" 2>/dev/null || true
systemctl stop tof-test-broker
journalctl -u tof-poll-mqtt --no-pager -o short-monotonic >"$mqtt_dir/bridge-journal.txt" 2>&1 || true
is_state active || fail "the service is $(prop ActiveState) after the bridge's purge"
inv=$(prop InvocationID)
say "mqtt cleanup: ok (purged, nothing of the board retained; the service runs on)"
