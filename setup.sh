#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's packages.
# Idempotent: does nothing when every package is already installed. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  juce-modules-source
  libasound2-dev libfreetype-dev libfontconfig1-dev libcurl4-openssl-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxext-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libjpeg-dev
  fonts-beteckna fonts-dejavu-core
  zip unzip xvfb xauth xdotool imagemagick x11-utils x11-apps ccache
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

# A fresh desktop's package manager often holds its locks for minutes after the first boot: wait
# for them (up to ten minutes) instead of failing. apt waits for the dpkg lock itself; the lists
# lock of "update" is waited for here.
lock_wait=600
apt_get() {
  local deadline=$(( SECONDS + lock_wait )) output status told=
  while :; do
    status=0
    output=$($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$lock_wait "$@" 2>&1) || status=$?
    [ "$status" -eq 0 ] && return 0
    if grep -qiE 'could not (get|open) lock|unable to (acquire|lock)' <<< "$output" && [ "$SECONDS" -lt "$deadline" ]; then
      [ -n "$told" ] || echo "setup: waiting for the package manager's lock"
      told=1
      sleep 5
      continue
    fi
    printf '%s\n' "$output" >&2
    return "$status"
  done
}

echo "setup: installing ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
