#!/usr/bin/env bash
# Sets up when needed, builds the server and its helper programs, then starts the server:
#   ./run.sh [workspaces-root] [port] [switches]      (./run.sh --help for the usage text)
# Without a workspaces root the server works in $KB_WORKSPACES_ROOT, else ./workspaces beside
# this script. The configuration folder defaults to <workspaces-root>/Config, so accounts and
# saved settings survive a rebuild (rm -rf build).
set -euo pipefail
start_dir="$PWD"
cd "$(dirname "$0")"

usage() {
  cat <<'EOF'
Usage: ./run.sh [workspaces-root] [port] [--no-auto-convert] [--no-ingest]

Sets up when needed (Debian packages, pinned npm packages, build/), builds the server and
its helper programs only, then starts the knowledge-base server in the foreground
(Ctrl-C stops it).

Arguments (either order):
  workspaces-root     folder of the knowledge base (default: $KB_WORKSPACES_ROOT,
                      else ./workspaces beside run.sh)
  port                HTTP port, digits only (default 8000)

Switches:
  --no-auto-convert   do not convert new files of inbox/ into staging markdown
  --no-ingest         do not build the wiki with the LLM (no build or enrichment loop)
  -h, --help          print this text and exit

Main settings (environment variables):
  KB_LLM_SERVER_URL   root of an OpenAI-compatible server such as llama-server
                      (default http://127.0.0.1:8080; /v1/chat/completions and /health
                      are appended)
  KB_PYTORCH_LLM_URL  root of the PyTorch server (default http://127.0.0.1:8090)
  KB_BUILD_BACKEND    backend that builds the wiki: llamacpp (default), pytorch or cloud
  KB_CHAT_BACKEND     backend tried first by the chat: pytorch (default), llamacpp or cloud;
                      then pytorch, llamacpp, cloud in that order
  KB_CTX_FALLBACK     the model's context size in tokens when llama-server reports none
                      (GET /props) and none is saved (default 8192)
  KB_CONFIG_DIR       configuration folder (run.sh default: <workspaces-root>/Config)
  KB_BIND_HOST        bind address (default 0.0.0.0)
  MODEL_TAG           wiki folder tag: the wiki lands in <workspaces-root>/wiki_<tag>
                      (default "default")
  KB_LANG             knowledge-base language: zh (default) or en
  KB_ADMIN_USER, KB_ADMIN_PASSWORD
                      create the administrator at start-up when no account exists
  KB_MODEL_DIR        model folder (OCR models, GGUF and PyTorch models)
EOF
}

for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
  esac
done

# The workspaces root as kb-server reads it: the first argument not beginning with "-"
# that is not made only of digits (kb-server refuses any other option). A relative one is taken from where run.sh was called.
absolute() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$start_dir/$1" ;;
  esac
}
root=""
args=()
for arg in "$@"; do
  if [ -z "$root" ]; then
    case "$arg" in
      -*) ;;
      *[!0-9]*) root="$(absolute "$arg")"; arg="$root" ;;
    esac
  fi
  args+=("$arg")
done
if [ -z "$root" ]; then
  if [ -n "${KB_WORKSPACES_ROOT:-}" ]; then
    root="$(absolute "$KB_WORKSPACES_ROOT")"
  else
    root="$PWD/workspaces"
  fi
  args=("$root" ${args[@]+"${args[@]}"})
fi
export KB_CONFIG_DIR="$(absolute "${KB_CONFIG_DIR:-$root/Config}")"

echo "[run] setting up and building the server programs"
./setup.sh --programs
echo "[run] configuration folder: $KB_CONFIG_DIR"
echo "[run] starting build/bin/kb-server"
exec build/bin/kb-server "${args[@]}"
