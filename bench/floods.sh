#!/usr/bin/env bash
# Runs the connection and body flood benchmark inside the network sandbox
# (root needed). Usage: bench/floods.sh [build folder]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
export VANTOOR_BIN="$build/vantoor" VANTOOR_ONLINE_BIN="$build/vantoor-online"
exec tests/sandbox.sh python3 -B bench/floods.py
