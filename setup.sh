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

. "$(dirname "$0")/tools/scripts/packages.sh"
install_missing setup "${packages[@]}"
