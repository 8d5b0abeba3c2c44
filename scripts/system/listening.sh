# shellcheck shell=bash
# wait_listening PATH [PID WHAT [SECONDS]]: waits until something listens on
# the Unix socket PATH; sourced by scripts/test.d/80-system.sh and
# scripts/system/guest.sh, before QEMU connects a chardev to a helper's
# socket (socat's, for the USB adapter). Listening is what the kernel says
# (/proc/net/unix: PATH with the listening flag, as `ss -xl` shows it): the
# file appears at bind(), before listen(), and a connect in between fails;
# a test connection instead would take the one accept of socat's
# UNIX-LISTEN. With PID, the listener's process: its end fails the wait at
# once. Fails after SECONDS (10) or PID's end, with the reason on standard
# output.
wait_listening() {
    local path=$1 pid=${2:-} what=${3:-the listener} seconds=${4:-10} tries
    tries=$((seconds * 20))
    while [ "$tries" -gt 0 ]; do
        unix_listening "$path" && return 0
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            echo "$what (pid $pid) ended before it listened on $path"
            return 1
        fi
        tries=$((tries - 1))
        sleep 0.05
    done
    if [ -S "$path" ]; then
        echo "$what did not listen on $path within $seconds s (the socket is there, nothing accepts on it)"
    else
        echo "$what did not listen on $path within $seconds s (no socket there)"
    fi
    return 1
}

# unix_listening PATH: a socket bound to PATH is listening. /proc/net/unix:
# Num RefCount Protocol Flags Type St Inode Path; Flags 00010000 is
# __SO_ACCEPTCON, set by listen(). The path is the rest of the line.
unix_listening() {
    awk -v want="$1" 'NR > 1 && $4 == "00010000" {
        p = $0
        for (i = 0; i < 7; i++) sub(/^[ \t]*[^ \t]+[ \t]+/, "", p)
        if (p == want) {found = 1; exit}
    } END {exit !found}' /proc/net/unix
}
