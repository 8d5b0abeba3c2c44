# Shared by the scripts in this folder: source it, do not run it.

# installed PKG: true when the Debian package PKG is installed.
installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = 'install ok installed' ]
}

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
  # Stages may start at once, and apt-get update takes apt's lists lock
  # without waiting (DPkg::Lock::Timeout covers only dpkg's locks): a lock of
  # our own lets one stage at a time in, and the packages are looked at again
  # once it is held, as another stage may have installed them meanwhile.
  local lock_fd
  mkdir -p /run/lock
  exec {lock_fd}>/run/lock/tof-poll-apt.lock
  flock -w 1800 "$lock_fd" || { echo "error: another stage held /run/lock/tof-poll-apt.lock for 30 minutes" >&2; exit 1; }
  local still=()
  for pkg in "${missing[@]}"; do
    installed "$pkg" || still+=("$pkg")
  done
  if [ ${#still[@]} -gt 0 ]; then
    echo "installing: ${still[*]}"
    if [ -z "${TOF_APT_UPDATED:-}" ]; then
      # Another program's update may hold the lists: try again, bounded.
      local try
      for try in 1 2 3 4 5 6 7 8 9 10 11 12; do
        apt-get -o DPkg::Lock::Timeout=600 update -qq && break
        [ "$try" -lt 12 ] || { echo "error: apt-get update failed" >&2; exit 1; }
        echo "apt-get update failed (try $try of 12): trying again in 10 s" >&2
        sleep 10
      done
      export TOF_APT_UPDATED=1
    fi
    # Waits (bounded) while another apt or dpkg holds the package database.
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${still[@]}" ||
      { echo "error: could not install: ${still[*]}" >&2; exit 1; }
  fi
  exec {lock_fd}>&-
}

# man_page_paths PAGE: the absolute paths that the FILES and SERVICE sections
# of a manual page's source (gzipped or not) name, less the devices and what
# the running system makes in /run.
man_page_paths() {
  zcat -f "$1" | awk '/^\.SH/ { in_sec = ($0 == ".SH FILES" || $0 == ".SH SERVICE") } in_sec' |
    sed 's/\\-/-/g' | grep -o '/[A-Za-z0-9_.@/-]*' | grep -v -e '^/dev/' -e '^/run\(/\|$\)' | sort -u
}

jobs() { nproc 2>/dev/null || echo 2; }
