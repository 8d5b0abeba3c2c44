# shellcheck shell=bash disable=SC2154,SC2034  # mqtt_port, mqtt_pass, mqtt_dir, step...: shared with guest-mqtt.sh
# The armhf bridge on a 64-bit kernel, as 32-bit Raspberry Pi OS runs it on a
# Pi 4 or 5: sourced by guest-mqtt.sh in the arm64 guest, with its broker up
# and mosquitto_sub writing $mqtt_dir/sub.txt. The static armhf tof_mqtt of
# the armhf package (/tof/$ARMHF_MQTT) runs through the kernel's 32-bit
# support and its helper page, connects with the password from a file, and
# publishes a reading fed on its standard input; at the end of the input it
# says offline and exits 0.

step="mqtt armhf on a 64-bit kernel"
compat_exe=/tof/$ARMHF_MQTT
compat_node=armhf
[ "$(uname -m)" = aarch64 ] || fail "the kernel is $(uname -m), not aarch64"
# The ELF class, byte 4: 1 is 32-bit.
[ "$(od -An -tu1 -j4 -N1 "$compat_exe" | tr -d ' ')" = 1 ] || fail "$compat_exe is not a 32-bit program"
# What the kernel does with a CP15 barrier: 0 undefined (SIGILL), 1 emulated
# and logged, 2 left to the CPU. (QEMU runs them whatever it says: none is
# in the binary, check_abi in scripts/arch.sh makes sure.)
compat_cp15=$(cat /proc/sys/abi/cp15_barrier 2>/dev/null || echo none)
cat >"$mqtt_dir/armhf.conf" <<EOF
BROKER_HOST=127.0.0.1
BROKER_PORT=$mqtt_port
USERNAME=tof
PASSWORD_FILE=$mqtt_dir/armhf.password
NODE=$compat_node
EOF
(umask 077 && printf '%s\n' "$mqtt_pass" >"$mqtt_dir/armhf.password")
# compat_got TOPIC PAYLOAD: mosquitto_sub got PAYLOAD on tof/armhf/TOPIC, last.
compat_got() {
    [ "$(awk -v t="tof/$compat_node/$1" '$3 == t {p = $4} END {print p}' "$mqtt_dir/sub.txt")" = "$2" ]
}
# The reading once the bridge is online, and the input's end once it arrived.
compat_rc=0
{
    wait_for 30 compat_got status online || true
    echo 'Tof id:0x50 dist:4321mm'
    wait_for 10 compat_got 0x50 4321 || true
} | timeout 60 "$compat_exe" --stdin --config "$mqtt_dir/armhf.conf" >"$mqtt_dir/armhf.log" 2>&1 ||
    compat_rc=$?
[ "$compat_rc" -eq 0 ] || fail "the armhf tof_mqtt ended with status $compat_rc: $(tail -n 3 "$mqtt_dir/armhf.log" | tr '\n' '|')"
compat_got 0x50 4321 || fail "no reading from the armhf tof_mqtt: $(tail -n 3 "$mqtt_dir/armhf.log" | tr '\n' '|')"
wait_for 5 compat_got status offline || fail "no offline from the armhf tof_mqtt at the end of its input"
say "mqtt armhf on a 64-bit kernel: ok (kernel $(uname -r), abi.cp15_barrier $compat_cp15; the static 32-bit tof_mqtt published the reading and offline)"
# What it left retained goes again, by its own --forget: the purge later
# clears only the board's own node.
compat_rc=0
timeout 30 "$compat_exe" --config "$mqtt_dir/armhf.conf" --forget >"$mqtt_dir/armhf-forget.log" 2>&1 || compat_rc=$?
[ "$compat_rc" -eq 0 ] || fail "the armhf tof_mqtt --forget ended with status $compat_rc: $(tail -n 3 "$mqtt_dir/armhf-forget.log" | tr '\n' '|')"
retained 2 -h 127.0.0.1 -p "$mqtt_port" -u tof -P "$mqtt_pass" -t "tof/$compat_node/#" -t 'homeassistant/#' \
    -F '%t' >"$mqtt_dir/armhf-retained.txt" || fail "the broker not asked what is retained after --forget"
compat_left=$(grep -F -e "/$compat_node/" -e "_$compat_node/" "$mqtt_dir/armhf-retained.txt" || true)
[ -z "$compat_left" ] || fail "retained after the armhf tof_mqtt --forget: $(tr '\n' ' ' <<<"$compat_left")"
say "mqtt armhf --forget: ok (nothing of NODE $compat_node retained)"
