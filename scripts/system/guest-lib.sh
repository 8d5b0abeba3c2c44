# shellcheck shell=bash
# What the guest's checks share: sourced as /tof/lib by guest-checks.sh
# (scripts/test.d/80-system.sh), guest-journal.sh (84-journal.sh) and
# guest-upgrade.sh (scripts/system/upgrade.sh).

# journal [--seen FILE] [--least N] [--counting ERE] ARGS...: journalctl
# --no-pager ARGS, its output exactly (empty entries too), read again (5
# reads in all, 1 s apart) while the read is not whole:
#   - journalctl failed: journald rotates and vacuums full files under a
#     reader ("Failed to get journal fields: Invalid argument", seen in the
#     256 MB guest with the volatile journal full);
#   - it ignored a file it found truncated, one that journald was writing
#     ("Journal file ... is truncated, ignoring file", exit status 0, seen in
#     a cold run on a loaded machine: the read lacked the newest entries);
#   - it gave fewer lines than the caller has seen already: N (--least), or
#     the count kept in FILE by the last read with --seen FILE, which this
#     read updates. --counting: only the lines that match ERE count.
# Fails after the last read, saying why on standard error.
journal() {
    local seen='' least=0 counting='' try rc n why tmp
    while :; do
        case ${1:-} in
        --seen) seen=$2; shift 2 ;;
        --least) least=$2; shift 2 ;;
        --counting) counting=$2; shift 2 ;;
        *) break ;;
        esac
    done
    if [ -n "$seen" ] && [ -s "$seen" ]; then
        n=$(cat "$seen")
        [ "$n" -le "$least" ] || least=$n
    fi
    tmp=$(mktemp -d /tmp/tof-journal.XXXXXX)
    for try in 1 2 3 4 5; do
        [ "$try" -eq 1 ] || sleep 1
        rc=0
        journalctl --no-pager "$@" >"$tmp/out" 2>"$tmp/err" || rc=$?
        if [ -n "$counting" ]; then
            n=$(grep -cE -- "$counting" "$tmp/out" || true)
        else
            n=$(wc -l <"$tmp/out")
        fi
        if [ "$rc" -ne 0 ]; then
            why="failed with status $rc: $(tail -n 1 "$tmp/err")"
        elif grep -q 'is truncated' "$tmp/err"; then
            why="read a truncated journal: $(grep -m 1 'is truncated' "$tmp/err")"
        elif [ "$n" -lt "$least" ]; then
            why="gave $n lines${counting:+ matching '$counting'}, $least seen before"
        else
            [ -z "$seen" ] || echo "$n" >"$seen"
            cat "$tmp/err" >&2
            # A reader that stops early fails it, as it would fail journalctl.
            rc=0
            cat "$tmp/out" || rc=$?
            rm -rf "$tmp"
            return "$rc"
        fi
    done
    echo "journal: journalctl $* $why (after $try reads)" >&2
    rm -rf "$tmp"
    return 1
}

# retained SECONDS ARGS...: what the broker holds retained for mosquitto_sub
# ARGS (the login, the topics, -F), as it prints it, asked for SECONDS.
# Nothing printed means nothing retained only when the broker answered: a
# refused login or no broker fails, saying why on standard error.
retained() {
    local seconds=$1 rc=0 err
    shift
    err=$(mktemp /tmp/tof-retained.XXXXXX)
    # 27: its -W time ran out, the usual end; 0: a message not retained came.
    mosquitto_sub "$@" --retained-only -W "$seconds" 2>"$err" || rc=$?
    case $rc in
    0 | 27) rm -f "$err" ;;
    *)
        echo "retained: mosquitto_sub failed with status $rc: $(grep -v '^Timed out$' "$err" | tail -n 1)" >&2
        rm -f "$err"
        return 1
        ;;
    esac
}
