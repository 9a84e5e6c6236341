#!/usr/bin/env bash
# Configures and builds one build folder: ./build.sh [folder] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")"
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
