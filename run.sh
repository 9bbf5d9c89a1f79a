#!/usr/bin/env bash
# Sets up when needed, then starts the server: ./run.sh [workspaces-root] [port]
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
root="${1:-$PWD/workspaces}"
shift || true
exec build/bin/kb-server "$root" "$@"
