#!/usr/bin/env bash
# Sets up when needed, then starts the server: ./run.sh [workspaces-root] [port] [switches]
# Without a workspaces root the server works in ./workspaces beside this script.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
has_root=0
for arg in "$@"; do
  case "$arg" in
    --*) ;;
    *[!0-9]*|"") has_root=1 ;;
  esac
done
if [ "$has_root" = 0 ]; then
  set -- "$PWD/workspaces" "$@"
fi
exec build/bin/kb-server "$@"
