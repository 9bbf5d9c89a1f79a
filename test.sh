#!/usr/bin/env bash
# Sets up when needed, then runs the whole test suite; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
ctest --test-dir build -j "$(nproc)" --output-on-failure --timeout 600 "$@"
