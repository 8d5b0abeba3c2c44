# Shared by the scripts in this folder: source it, do not run it.

# need_packages PKG...: installs the Debian packages that are missing, with
# apt-get when running as root; otherwise names them and fails.
need_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages: ${missing[*]}" >&2
    echo "       install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  if [ -z "${TOF_APT_UPDATED:-}" ]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq ||
      { echo "error: apt-get update failed" >&2; exit 1; }
    export TOF_APT_UPDATED=1
  fi
  # Waits (bounded) while another apt or dpkg holds the package database.
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" ||
    { echo "error: could not install: ${missing[*]}" >&2; exit 1; }
}

jobs() { nproc 2>/dev/null || echo 2; }
