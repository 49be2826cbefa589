# shellcheck shell=bash
# Sourced by the bench scripts that build their trees from installed files:
# ensure_packages NAME... installs the Debian packages not installed yet (output to standard
# error, so that the caller's standard output stays its own).
ensure_packages() {
  local missing=() p sudo=
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}
