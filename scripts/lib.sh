# Shared by the scripts in this folder: source it, do not run it.

# installed PKG: true when the Debian package PKG is installed.
installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = 'install ok installed' ]
}

# Every apt-get update, install and download of the scripts runs under one
# lock of our own, which lets one holder at a time in on the machine (the
# stages of a run, and other checkouts' runs): apt-get update takes apt's
# lists lock without waiting (DPkg::Lock::Timeout covers only dpkg's locks),
# and another program's apt (not under this lock) is met with bounded
# retries.
apt_lock_file=/run/lock/tof-poll-apt.lock
apt_lock_held=
# with_apt_lock CMD...: runs CMD while holding the lock (at once when this
# shell holds it already); its status is CMD's.
with_apt_lock() {
    if [ -n "$apt_lock_held" ]; then
        "$@"
        return
    fi
    local fd rc=0
    mkdir -p "${apt_lock_file%/*}"
    [ -e "$apt_lock_file" ] || { : >>"$apt_lock_file" && chmod 0666 "$apt_lock_file"; } 2>/dev/null || true
    exec {fd}>>"$apt_lock_file"
    flock -w 1800 "$fd" || { echo "error: another run held $apt_lock_file for 30 minutes" >&2; exit 1; }
    apt_lock_held=yes
    "$@" || rc=$?
    apt_lock_held=
    exec {fd}>&-
    return "$rc"
}
# retry TRIES WHAT CMD...: CMD until it succeeds, TRIES times at most, 10 s
# apart (another program's apt may hold the lists or the package database).
retry() {
    local tries=$1 what=$2 try
    shift 2
    for ((try = 1; ; try++)); do
        "$@" && return 0
        [ "$try" -lt "$tries" ] || { echo "error: $what failed $tries times" >&2; return 1; }
        echo "$what failed (try $try of $tries): trying again in 10 s" >&2
        sleep 10
    done
}
# apt_update: apt-get update, under the lock, with retries; once per run
# (TOF_APT_UPDATED) unless the architectures changed.
apt_update() {
    [ -z "${TOF_APT_UPDATED:-}" ] || return 0
    with_apt_lock retry 12 'apt-get update' apt-get -o DPkg::Lock::Timeout=600 update -qq || return 1
    export TOF_APT_UPDATED=1
}
# need_architecture ARCH: ARCH known to dpkg and apt (as root), its package
# lists fetched.
need_architecture() {
    with_apt_lock need_architecture_locked "$1"
}
need_architecture_locked() {
    local archs
    archs=$(dpkg --print-foreign-architectures)
    grep -qx "$1" <<<"$archs" && return 0
    [ "$(id -u)" -eq 0 ] || { echo "error: the architecture $1 is not known to dpkg: run as root" >&2; exit 1; }
    echo "adding the architecture $1 to dpkg" >&2
    retry 6 "dpkg --add-architecture $1" dpkg --add-architecture "$1" || exit 1
    unset TOF_APT_UPDATED  # apt must fetch the new architecture's lists
    apt_update || exit 1
}
# apt_download DIR PKG=VERSION...: the packages' .debs into DIR (which apt's
# own user _apt may write to), under the lock, with retries.
apt_download() {
    local dir=$1
    shift
    with_apt_lock retry 3 "apt-get download $*" apt_download_in "$dir" "$@"
}
apt_download_in() { (cd "$1" && shift && apt-get download "$@"); }

# need_packages PKG...: installs the Debian packages that are missing, with
# apt-get when running as root; otherwise names them and fails.
need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        installed "$pkg" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: missing packages: ${missing[*]}" >&2
        echo "       install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    with_apt_lock install_packages "${missing[@]}"
}
# install_packages PKG...: under the lock. The packages are looked at again
# once it is held, as another stage may have installed them meanwhile.
install_packages() {
    local still=() pkg
    for pkg in "$@"; do
        installed "$pkg" || still+=("$pkg")
    done
    [ ${#still[@]} -gt 0 ] || return 0
    echo "installing: ${still[*]}"
    apt_update || exit 1
    # Waits (bounded) while another apt or dpkg holds the package database.
    retry 3 "apt-get install ${still[*]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${still[@]}" ||
        { echo "error: could not install: ${still[*]}" >&2; exit 1; }
}

# man_page_paths PAGE: the absolute paths that the FILES and SERVICE sections
# of a manual page's source (gzipped or not) name, less the devices and what
# the running system makes in /run.
man_page_paths() {
  zcat -f "$1" | awk '/^\.SH/ { in_sec = ($0 == ".SH FILES" || $0 == ".SH SERVICE") } in_sec' |
    sed 's/\\-/-/g' | grep -o '/[A-Za-z0-9_.@/-]*' | grep -v -e '^/dev/' -e '^/run\(/\|$\)' | sort -u
}

jobs() { nproc 2>/dev/null || echo 2; }

# demo_build: tof_sim and tof_poll_sim for the host (CMake preset demo, in
# build-demo/ of the working folder), one build at a time: the stages that
# run them may run side by side (scripts/test.sh), and two builds in one
# folder break each other. Fails as the build does.
demo_build() {
  mkdir -p build-demo
  { flock 9 && cmake --preset demo >/dev/null && cmake --build --preset demo -j"$(jobs)" >/dev/null; } \
    9>build-demo/.stage-lock
}

# release_build [TARGET...]: the release preset (build/) configured and
# built, the targets named or all, one configure and build at a time: on
# many cores the stages that use it run side by side (scripts/test.sh), and
# two configures of one folder break each other. Fails as the build does.
release_build() {
  mkdir -p build
  { flock 9 && cmake --preset release >/dev/null &&
    cmake --build --preset release -j"$(jobs)" ${1:+--target "$@"} >/dev/null; } 9>build/.stage-lock
}

# suite_ctest PRESET: the preset's CTest suite, in two runs. The MQTT
# bridge's end-to-end tests (label mqtt) spend their time waiting on the
# bridge's own timers (reconnects, a frozen broker's 2 s, the republish's
# random delay), 140 s of them for 5 s of CPU: they run 8 at a time however
# few the cores. The others run one per core.
suite_ctest() {
  local mqtt_jobs=$(($(jobs) > 8 ? $(jobs) : 8))
  ctest --preset "$1" -LE mqtt -j"$(jobs)" &&
    ctest --preset "$1" -L mqtt -j"$mqtt_jobs" --no-tests=ignore
}

# booted_dep8: whether a booted stage that leaves its DEP-8 tests to the
# machines that run the booted stages side by side (12 cores or more, as
# scripts/test.sh does) runs them: TOF_SYSTEM_DEP8 (yes or no) decides, or
# the cores.
booted_dep8() {
    if [ -n "${TOF_SYSTEM_DEP8:-}" ]; then
        echo "$TOF_SYSTEM_DEP8"
    elif [ "$(jobs)" -ge 12 ]; then
        echo yes
    else
        echo no
    fi
}
