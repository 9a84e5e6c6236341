#!/usr/bin/env bash
# Configures and builds one build folder: ./build.sh [folder] [extra cmake arguments...]
# (BRENLO_JOBS: parallel jobs)
set -euo pipefail
cd "$(dirname "$0")"
dir=${1:-build}; shift || true

. tools/scripts/build-folder.sh
configure_and_build "$dir" all "$@"
