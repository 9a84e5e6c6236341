#!/usr/bin/env bash
# Remakes resources/logo.png with the brenlo-logo tool.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G "Unix Makefiles" >/dev/null
cmake --build build --target brenlo-logo -j "$(nproc)"
build/tools/logo/brenlo-logo resources/logo.png
