#!/usr/bin/env bash
# Configures and builds one build folder: ./build.sh [folder] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")"
dir=${1:-build}; shift || true

# Let ccache share objects between clones and build folders of this machine (the JUCE modules
# above all): paths inside the source tree are hashed relative to it, and the working folder is not.
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=true
cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
