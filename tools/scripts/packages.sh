# Debian packages, installed when missing (sourced by setup.sh and tools/windows/mingw-prefix.sh).
#
#   install_missing <who> <package...>   installs those not installed yet; says so as "<who>: ..."
#   apt_get <apt-get arguments...>       apt-get as root (sudo when needed), waiting for the locks
#
# A fresh desktop's package manager often holds its locks for minutes after the first boot: both
# wait for them (up to ten minutes) instead of failing. apt waits for the dpkg lock itself; the
# lists lock of "update" is waited for here.

packages_lock_wait=600

apt_get() {
  local sudo= deadline=$(( SECONDS + packages_lock_wait )) output status told=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  while :; do
    status=0
    output=$($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$packages_lock_wait "$@" 2>&1) || status=$?
    [ "$status" -eq 0 ] && return 0
    if grep -qiE 'could not (get|open) lock|unable to (acquire|lock)' <<< "$output" && [ "$SECONDS" -lt "$deadline" ]; then
      [ -n "$told" ] || echo "waiting for the package manager's lock" >&2
      told=1
      sleep 5
      continue
    fi
    printf '%s\n' "$output" >&2
    return "$status"
  done
}

install_missing() {
  local who=$1 missing=() p
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "$who: installing ${missing[*]}" >&2
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}
