#!/usr/bin/env bash
# Runs the request body benchmark inside the network sandbox (root needed).
# Usage: bench/body.sh [path/to/vantoor]   (default build/vantoor)
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTOOR_BIN="$(realpath "${1:-build/vantoor}")"
exec tests/sandbox.sh python3 -B bench/body.py
